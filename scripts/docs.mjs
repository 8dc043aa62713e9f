#!/usr/bin/env node
// Checks the Markdown of the repository (scripts/lint runs it): every relative
// link and every `see "Heading"` or `"Heading" above/below` leads somewhere,
// packaging/README.txt is the player's guide (docs/players.md) as plain text,
// and the kit ships the repository's LICENSE. With --write it writes
// packaging/README.txt and web/client/LICENSE instead of checking them.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const read = (path) => readFileSync(join(root, path), "utf8");

// GitHub's anchor of a heading: lower case, punctuation dropped, spaces as dashes.
const anchorOf = (heading) =>
  heading
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N} _-]/gu, "")
    .replace(/ /g, "-");

function headings(markdown) {
  const outsideCode = markdown.replace(/^```[\s\S]*?^```/gm, "");
  return [...outsideCode.matchAll(/^#{1,6} (.+)$/gm)].map((match) => match[1].trim());
}

// Problems with the links and references of one Markdown file, one line each.
function linkProblems(file) {
  const text = read(file).replace(/^```[\s\S]*?^```/gm, "");
  const problems = [];
  const targets = [
    ...[...text.matchAll(/\]\(([^)\s]+)\)/g)].map((match) => match[1]),
    ...[...text.matchAll(/<img src="([^"]+)"/g)].map((match) => match[1]),
  ];
  for (const target of targets) {
    if (/^[a-z]+:/i.test(target)) continue; // a web address
    const [path, anchor] = target.split("#");
    const into = path ? join(dirname(file), path) : file;
    if (!existsSync(join(root, into))) {
      problems.push(`${file}: the link ${target} leads nowhere`);
      continue;
    }
    if (anchor && into.endsWith(".md") && !headings(read(into)).map(anchorOf).includes(anchor))
      problems.push(`${file}: ${into} has no heading for #${anchor}`);
  }
  // A reference names a heading of this file, or of the file it links to
  // right after it (`see "Playing" in [the kit's README](web/client/README.md)`);
  // the heading may go on after the name.
  const references = [
    ...text.matchAll(/\bsee\s+"([^"]+)"(?:\s+in\s+\[[^\]]*\]\(([^)#\s]+)[^)]*\))?/gi),
    ...text.matchAll(/"([^"]+)"\s+(?:above|below)\b()/gi),
  ];
  for (const [, name, link] of references) {
    const into = link ? join(dirname(file), link) : file;
    const names = link ? (existsSync(join(root, into)) ? headings(read(into)) : []) : headings(text);
    if (!names.some((heading) => heading.startsWith(name)))
      problems.push(`${file}: "${name}" is no heading of ${into}`);
  }
  return problems;
}

// The player's guide as plain text, wrapped at 78 columns: the title, the
// first paragraph, then every section from "Starting it" on.
export function playerGuideText(markdown) {
  const width = 78;
  const plain = (text) =>
    text
      .replace(/\*\*([^*]+)\*\*/g, "$1")
      .replace(/`([^`]+)`/g, "$1")
      .replace(/\[([^\]]+)\]\([^)]+\)/g, "$1");
  const wrap = (text, indent = "", first = indent) => {
    const lines = [];
    let line = first;
    let words = 0;
    for (const word of plain(text).split(/\s+/).filter(Boolean)) {
      if (words && line.length + 1 + word.length > width) {
        lines.push(line);
        line = indent;
        words = 0;
      }
      line += (words++ ? " " : "") + word;
    }
    lines.push(line);
    return lines.join("\n");
  };
  // The blocks of a section: fenced code whole, else what blank lines part.
  const partsOf = (body) => {
    const parts = [];
    const lines = body.split("\n");
    for (let i = 0; i < lines.length; i++) {
      if (lines[i].startsWith("```")) {
        const end = lines.indexOf("```", i + 1);
        const code = lines.slice(i + 1, end);
        while (code.length && !code[0].trim()) code.shift(); // blank lines stay out of the text's layout
        parts.push({ code });
        i = end;
      } else if (lines[i].trim()) {
        let end = i;
        while (end + 1 < lines.length && lines[end + 1].trim() && !lines[end + 1].startsWith("```")) end++;
        parts.push({ text: lines.slice(i, end + 1).join("\n") });
        i = end;
      }
    }
    return parts;
  };
  const blocks = markdown.split(/\n(?=## )/);
  const title = /^# (.+)$/m.exec(blocks[0])[1].replace(/ for players$/, "");
  const intro = blocks[0].split("\n\n")[1];
  const sections = blocks.slice(blocks.findIndex((block) => block.startsWith("## Starting it")));
  const out = [`${title}\n${"=".repeat(title.length)}`, wrap(intro)];
  for (const section of sections) {
    const [heading, ...rest] = section.split("\n");
    const name = heading.slice(3);
    out.push(`\n${name}\n${"-".repeat(name.length)}`);
    for (const { code, text } of partsOf(rest.join("\n"))) {
      if (code) out.push(code.map((line) => (line ? `    ${line}` : "")).join("\n"));
      else if (text.startsWith("|")) {
        const rows = text
          .split("\n")
          .slice(2)
          .map((row) =>
            row
              .split("|")
              .slice(1, -1)
              .map((cell) => plain(cell.trim())),
          );
        const keyWidth = Math.max(...rows.map(([key]) => key.length)) + 2;
        const indent = " ".repeat(keyWidth + 3);
        out.push(rows.map(([key, value]) => wrap(value, indent, `  ${key.padEnd(keyWidth)} `)).join("\n"));
      } else if (text.startsWith("- ")) {
        out.push(
          text
            .split(/\n(?=- )/)
            .map((item) => wrap(item.slice(2), "  ", "- "))
            .join("\n"),
        );
      } else out.push(wrap(text));
    }
  }
  return out.join("\n\n").replace(/\n{3,}/g, "\n\n\n") + "\n";
}

const made = [
  { file: "packaging/README.txt", text: () => playerGuideText(read("docs/players.md")) },
  { file: "web/client/LICENSE", text: () => read("LICENSE") },
];

if (process.argv.includes("--write")) {
  for (const { file, text } of made) writeFileSync(join(root, file), text());
} else {
  const markdown = execFileSync("git", ["ls-files", "*.md"], { cwd: root, encoding: "utf8" }).split("\n");
  const problems = markdown.filter(Boolean).flatMap(linkProblems);
  for (const { file, text } of made)
    if (!existsSync(join(root, file)) || read(file) !== text())
      problems.push(`${file} is not made from its source: run scripts/docs.mjs --write`);
  for (const problem of problems) console.log(problem);
  process.exitCode = problems.length ? 1 : 0;
}
