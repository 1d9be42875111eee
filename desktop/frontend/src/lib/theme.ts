import { useSyncExternalStore } from "react";

// The window's light or dark look: the desktop's preference (WebKit hands on
// GTK's as `prefers-color-scheme`) unless Settings fixed one. The choice is
// the window's own, kept in its storage as the language is, and the page's
// root carries the look in effect as `data-theme`, which the style sheet's
// dark palette keys on.

export type ThemeChoice = "system" | "light" | "dark";
export type Theme = "light" | "dark";

export const THEME_STORAGE_KEY = "hollowmere.theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

export function parseThemeChoice(stored: string | null | undefined): ThemeChoice {
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function resolveTheme(choice: ThemeChoice, systemDark: boolean): Theme {
  if (choice === "system") return systemDark ? "dark" : "light";
  return choice;
}

function readStored(): ThemeChoice {
  try {
    return parseThemeChoice(window.localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return "system";
  }
}

let choice: ThemeChoice = "system";
let media: MediaQueryList | null = null;
const listeners = new Set<() => void>();
let snapshot: { choice: ThemeChoice; theme: Theme } = { choice, theme: "light" };

function apply(): void {
  const theme = resolveTheme(choice, media?.matches ?? false);
  if (snapshot.choice !== choice || snapshot.theme !== theme) snapshot = { choice, theme };
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
  for (const listener of listeners) listener();
}

// Before the first render, so the first frame has the right look.
export function startTheme(): void {
  choice = readStored();
  media = typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
  media?.addEventListener("change", apply);
  apply();
}

export function setThemeChoice(next: ThemeChoice): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, next);
  } catch {
    // A view without storage still switches for this page.
  }
  choice = next;
  apply();
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

export function useTheme(): { choice: ThemeChoice; theme: Theme } {
  return useSyncExternalStore(subscribe, () => snapshot);
}
