// The module's states, codes and shared poll in headless Chromium (see browser-states.js).
import { statesIn } from "./browser-states.js";

statesIn("chromium");
