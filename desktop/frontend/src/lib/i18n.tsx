import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { zhCN } from "./zh";

export type Locale = "en" | "zh-CN";
export type Values = Record<string, unknown>;
export type Translate = (text: string, values?: Values) => string;
// A text for `t` and its values, made where no `t` is at hand.
export type Message = { text: string; values?: Record<string, string> };

export const LOCALE_STORAGE_KEY = "hollowmere.locale";
export const LOCALE_NAMES: Record<Locale, string> = { en: "English", "zh-CN": "简体中文" };
export const LOCALES: readonly Locale[] = ["en", "zh-CN"];

const PLACEHOLDER = /\{\{\s*(\w+)\s*\}\}/g;

export function translate(locale: Locale, text: string, values?: Values): string {
  const template = locale === "zh-CN" ? (zhCN[text] ?? text) : text;
  return template.replace(PLACEHOLDER, (_, name: string) => {
    const value = values?.[name];
    return value === undefined || value === null ? "" : String(value);
  });
}

function mapLanguage(language: string): Locale | undefined {
  const lower = language.toLowerCase();
  if (lower === "zh-cn" || lower === "zh-hans" || lower.startsWith("zh")) return "zh-CN";
  if (lower.startsWith("en")) return "en";
  return undefined;
}

export function initialLocale(stored: string | null | undefined, languages: readonly string[]): Locale {
  if (stored === "en" || stored === "zh-CN") return stored;
  for (const language of languages) {
    const mapped = mapLanguage(language);
    if (mapped) return mapped;
  }
  return "en";
}

function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

function browserLanguages(): string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

type I18nValue = { locale: Locale; setLocale: (locale: Locale) => void; t: Translate; say: (message: Message) => string };
const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState<Locale>(() => {
    const chosen = initialLocale(readStoredLocale(), browserLanguages());
    document.documentElement.lang = chosen;
    return chosen;
  });
  const setLocale = useCallback((next: Locale) => {
    try {
      window.localStorage.setItem(LOCALE_STORAGE_KEY, next);
    } catch {
      // A view without storage still switches for this page.
    }
    document.documentElement.lang = next;
    setLocaleState(next);
  }, []);
  const value = useMemo<I18nValue>(
    () => ({
      locale,
      setLocale,
      t: (text, values) => translate(locale, text, values),
      say: (message) => translate(locale, message.text, message.values),
    }),
    [locale, setLocale],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n must be used inside I18nProvider");
  return value;
}
