import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { I18nProvider } from "./lib/i18n";
import { startTheme } from "./lib/theme";
import "./index.css";

const SPLASH_MIN_MS = 1_000;
const SPLASH_FADE_MS = 400;

// The page shell's splash stays at least a second after navigation start,
// so a fast start does not flash.
function retireShellSplash(): void {
  const splash = document.getElementById("splash");
  if (!splash) return;
  const wait = Math.max(0, SPLASH_MIN_MS - performance.now());
  setTimeout(() => {
    splash.classList.add("hidden");
    setTimeout(() => splash.remove(), SPLASH_FADE_MS);
  }, wait);
}

startTheme();
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <I18nProvider>
        <App />
      </I18nProvider>
    </StrictMode>,
  );
}
retireShellSplash();
