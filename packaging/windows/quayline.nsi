; Quayline's Windows installer: per user, without administrator rights.
; scripts/release builds it with makensis, handing in:
;   VERSION    the program's version (x.y.z)
;   EXE        the quayline.exe to install (signed already when the release is)
;   README     packaging/README.txt
;   LICENSE    the licence (LICENSE at the top of the repository)
;   OUTFILE    the installer to write
;   SIGN       a command that signs the file named by %1 in place (scripts/sign exe)
;
; What it writes, all under the player's own profile and HKEY_CURRENT_USER:
;   %LOCALAPPDATA%\Programs\Quayline\   quayline.exe, README.txt, LICENSE.txt, uninstall.exe
;   %LOCALAPPDATA%\Quayline\            the pairing file (and the account file beside
;                                       it), written by the program; upgrades keep it
;   Start menu\Programs\Quayline.lnk
;   HKCU\Software\Classes\quayline      the quayline://start link
;   HKCU\...\Uninstall\Quayline         the entry in the list of installed programs
;   HKCU\...\Run, value Quayline        only when "start when I sign in" is chosen
;
; Silent use:
;   quayline-setup.exe /S [/AUTOSTART=yes|no]   without /AUTOSTART an upgrade keeps
;                                               the earlier choice; a first install: no
;   uninstall.exe /S [/FORGET=yes|no]           /FORGET=yes also deletes the paired
;                                               websites and the account; default: no
; Both refuse (exit status 2) while Quayline is running from the installed folder.

Unicode true
; quayline.exe is 64-bit: so are the installer and its uninstaller.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
; The archived files' time stamps are the release's, set by scripts/release;
; keeping none at all makes the installer independent of them.
SetDateSave off

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define PRODUCT "Quayline"
!define STATEDIR "$LOCALAPPDATA\Quayline"
!define PAIRINGS "${STATEDIR}\bridge-pairings.json"
; Every way of starting the installed program keeps its files in STATEDIR.
!define START_COMMAND '"$INSTDIR\quayline.exe" -state "${PAIRINGS}"'
!define SCHEMEKEY "Software\Classes\quayline"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quayline"
!define RUNKEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SHORTCUT "$SMPROGRAMS\Quayline.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quayline"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
!uninstfinalize '${SIGN} "%1"' = 0

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 ProductName "${PRODUCT}"
VIAddVersionKey /LANG=1033 ProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 FileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 FileDescription "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 LegalCopyright "Quayline maintainers"

!define MUI_ICON "${NSISDIR}\Contrib\Graphics\Icons\modern-install.ico"
!define MUI_UNICON "${NSISDIR}\Contrib\Graphics\Icons\modern-uninstall.ico"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION startNow
!define MUI_FINISHPAGE_RUN_TEXT "Start Quayline now"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE English

; A running quayline.exe cannot be replaced or removed, and a bridge left
; running would outlive its uninstall. Asks the player to close it; a silent
; run, or a player who cancels, ends here with status 2.
!macro WAIT_UNTIL_NOT_RUNNING
  ${Do}
    ClearErrors
    ${IfNot} ${FileExists} "$INSTDIR\quayline.exe"
      ${Break}
    ${EndIf}
    FileOpen $0 "$INSTDIR\quayline.exe" a
    ${IfNot} ${Errors}
      FileClose $0
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Quayline is running. Close its window (or press Ctrl+C in it), then press Retry." \
      /SD IDCANCEL IDRETRY +2
    Abort "Quayline is running: nothing was changed."
  ${Loop}
!macroend

Section "Quayline (required)" secProgram
  SectionIn RO
  !insertmacro WAIT_UNTIL_NOT_RUNNING
  SetOutPath "$INSTDIR"
  File "/oname=quayline.exe" "${EXE}"
  File "/oname=README.txt" "${README}"
  File "/oname=LICENSE.txt" "${LICENSE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The program makes the file itself; its folder is the player's, private by
  ; the profile's own permissions, and outside the program's so that an
  ; uninstall without "forget" and an upgrade leave it.
  CreateDirectory "${STATEDIR}"

  CreateShortCut "${SHORTCUT}" "$INSTDIR\quayline.exe" '-state "${PAIRINGS}"' "$INSTDIR\quayline.exe" 0 \
    SW_SHOWNORMAL "" "Lets game pages in your browser play on Minecraft Java Edition servers"

  ; The link handler: the program checks the link itself, and refuses it when
  ; it is anything but quayline://start or when it broke out of its quotes.
  WriteRegStr HKCU "${SCHEMEKEY}" "" "URL:Quayline start link"
  WriteRegStr HKCU "${SCHEMEKEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEMEKEY}\DefaultIcon" "" '"$INSTDIR\quayline.exe",0'
  WriteRegStr HKCU "${SCHEMEKEY}\shell\open\command" "" '${START_COMMAND} -link "%1"'

  WriteRegStr HKCU "${UNINSTKEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTKEY}" "Publisher" "Quayline maintainers"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayIcon" '"$INSTDIR\quayline.exe",0'
  WriteRegStr HKCU "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoRepair" 1
  SectionGetSize ${secProgram} $0
  WriteRegDWORD HKCU "${UNINSTKEY}" "EstimatedSize" $0
SectionEnd

Section /o "Start when I sign in to Windows" secAutostart
  WriteRegStr HKCU "${RUNKEY}" "Quayline" '${START_COMMAND}'
SectionEnd

Section "-autostart off"
  ${IfNot} ${SectionIsSelected} ${secAutostart}
    DeleteRegValue HKCU "${RUNKEY}" "Quayline"
  ${EndIf}
SectionEnd

Function startNow
  Exec '${START_COMMAND}'
FunctionEnd

Function .onInit
  ; An upgrade offers the player's earlier choice.
  ClearErrors
  ReadRegStr $0 HKCU "${RUNKEY}" "Quayline"
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${secAutostart}
  ${EndIf}
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/AUTOSTART=" $0
  ${IfNot} ${Errors}
    ${If} $0 == "yes"
      !insertmacro SelectSection ${secAutostart}
    ${ElseIf} $0 == "no"
      !insertmacro UnselectSection ${secAutostart}
    ${Else}
      MessageBox MB_OK|MB_ICONSTOP "/AUTOSTART takes yes or no." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Var forget

Function un.onInit
  StrCpy $forget "no"
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/FORGET=" $0
  ${IfNot} ${Errors}
    ${If} $0 == "yes"
    ${OrIf} $0 == "no"
      StrCpy $forget $0
    ${Else}
      MessageBox MB_OK|MB_ICONSTOP "/FORGET takes yes or no." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  !insertmacro WAIT_UNTIL_NOT_RUNNING
  ${IfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also forget every paired website (and the signed-in account)?$\n$\n\
Yes: a reinstalled Quayline starts with no website paired.$\n\
No: they stay in ${STATEDIR} for a later install." IDNO +2
    StrCpy $forget "yes"
  ${EndIf}

  DeleteRegValue HKCU "${RUNKEY}" "Quayline"
  DeleteRegKey HKCU "${SCHEMEKEY}"
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\quayline.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: a file the player put there stays. So does the per-user
  ; programs folder when another program is in it.
  RMDir "$INSTDIR"
  RMDir "$LOCALAPPDATA\Programs"
  ${If} $forget == "yes"
  ${AndIf} $LOCALAPPDATA != ""
    ; The folder holds only what the program wrote there.
    RMDir /r "${STATEDIR}"
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTKEY}"
SectionEnd
