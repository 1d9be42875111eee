import type { UsageRow } from "./model";

export type RangeChoice = "today" | "week" | "month" | "custom";

const DATE = /^\d{4}-\d{2}-\d{2}$/;

function localDay(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// The days a choice covers in the user's time zone, and that zone's offset
// from UTC (minutes east); none for a custom range not yet whole.
export function rangeFor(
  choice: RangeChoice,
  now: Date,
  from: string,
  to: string,
): { from: string; to: string; offset: number } | null {
  const offset = -now.getTimezoneOffset();
  const back = (days: number) => {
    const start = new Date(now);
    start.setDate(start.getDate() - days);
    return localDay(start);
  };
  switch (choice) {
    case "today":
      return { from: localDay(now), to: localDay(now), offset };
    case "week":
      return { from: back(6), to: localDay(now), offset };
    case "month":
      return { from: back(29), to: localDay(now), offset };
    case "custom":
      if (!DATE.test(from) || !DATE.test(to)) return null;
      return from <= to ? { from, to, offset } : { from: to, to: from, offset };
  }
}

export const tokenTotal = (row: UsageRow) => row.input_tokens + row.output_tokens;
