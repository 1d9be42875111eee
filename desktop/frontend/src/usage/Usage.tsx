import { RefreshCw } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../lib/errorText";
import { useI18n } from "../lib/i18n";
import { serviceRequest } from "../lib/service";
import { Button } from "../ui/controls";
import { usageTotalsSchema, type UsageRow, type UsageTotals } from "./model";
import { rangeFor, tokenTotal, type RangeChoice } from "./range";

const CHOICES: { id: RangeChoice; label: string }[] = [
  { id: "today", label: "Today" },
  { id: "week", label: "Last 7 days" },
  { id: "month", label: "Last 30 days" },
  { id: "custom", label: "Custom" },
];

const number = (n: number) => n.toLocaleString();
const cost = (row: UsageRow) => (row.cost_usd === undefined ? "—" : `$${row.cost_usd.toFixed(2)}`);

function Table({ title, keyName, rows }: { title: string; keyName: "profile" | "agent"; rows: UsageRow[] }) {
  const { t } = useI18n();
  return (
    <section className="flex flex-col gap-1" aria-label={t(title)}>
      <h3 className="text-xs font-semibold text-neutral-600">{t(title)}</h3>
      <table className="w-full text-sm" data-usage-table={keyName}>
        <thead className="text-left text-xs text-neutral-500">
          <tr>
            <th>{t(keyName === "profile" ? "Profile" : "Agent")}</th>
            <th className="text-right">{t("Calls")}</th>
            <th className="text-right">{t("Input")}</th>
            <th className="text-right">{t("Output")}</th>
            <th className="text-right">{t("Cached")}</th>
            <th className="text-right">{t("Reasoning")}</th>
            <th className="text-right">{t("Fell over")}</th>
            <th className="text-right">{t("Cost")}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <tr key={row[keyName] ?? ""} className="border-t border-neutral-100">
              <td>{row[keyName] || t("unknown")}</td>
              <td className="text-right">{number(row.calls)}</td>
              <td className="text-right">{number(row.input_tokens)}</td>
              <td className="text-right">{number(row.output_tokens)}</td>
              <td className="text-right">{number(row.cached_tokens)}</td>
              <td className="text-right">{number(row.reasoning_tokens)}</td>
              <td className="text-right">{number(row.fell_over)}</td>
              <td className="text-right">{cost(row)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function DayChart({ days }: { days: UsageRow[] }) {
  const { t } = useI18n();
  const highest = Math.max(1, ...days.map(tokenTotal));
  return (
    <section className="flex flex-col gap-1" aria-label={t("Tokens by day")}>
      <h3 className="text-xs font-semibold text-neutral-600">{t("Tokens by day")}</h3>
      <div className="flex h-32 items-end gap-1 border-b border-neutral-200" role="list">
        {days.map((day) => (
          <div
            key={day.day}
            role="listitem"
            data-day={day.day}
            title={t("{{day}}: {{tokens}} tokens in {{calls}} calls", {
              day: day.day ?? "",
              tokens: number(tokenTotal(day)),
              calls: number(day.calls),
            })}
            className="min-w-2 max-w-16 flex-1 rounded-t bg-sky-500"
            style={{ height: `${Math.max(2, Math.round((tokenTotal(day) / highest) * 100))}%` }}
          />
        ))}
      </div>
      {days.length === 0 && <p className="text-xs text-neutral-500">{t("No calls in this range.")}</p>}
    </section>
  );
}

export default function Usage() {
  const { t } = useI18n();
  const [choice, setChoice] = useState<RangeChoice>("today");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [totals, setTotals] = useState<UsageTotals | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    const range = rangeFor(choice, new Date(), from, to);
    if (!range) return;
    setError(null);
    try {
      const query = new URLSearchParams({ from: range.from, to: range.to, offset_minutes: String(range.offset) });
      const response = await serviceRequest(`/api/usage?${query.toString()}`);
      const text = await response.text();
      if (!response.ok) throw new Error(text || `HTTP ${response.status}`);
      setTotals(usageTotalsSchema.parse(JSON.parse(text)));
    } catch (e) {
      setError(errorText(e));
    }
  }, [choice, from, to]);

  useEffect(() => {
    void load();
  }, [load]);

  const total = totals?.total;
  return (
    <div className="flex h-full flex-col gap-4 overflow-auto p-4" aria-label={t("Usage")}>
      <div className="flex flex-wrap items-center gap-2">
        <div className="flex gap-1 rounded-lg bg-neutral-100 p-0.5" role="radiogroup" aria-label={t("Range")}>
          {CHOICES.map((c) => (
            <button
              key={c.id}
              type="button"
              role="radio"
              aria-checked={choice === c.id}
              onClick={() => setChoice(c.id)}
              className={`rounded-md px-2 py-1 text-sm ${choice === c.id ? "bg-white shadow-sm" : "text-neutral-600"}`}
            >
              {t(c.label)}
            </button>
          ))}
        </div>
        {choice === "custom" && (
          <>
            <input type="date" aria-label={t("From")} value={from} onChange={(e) => setFrom(e.target.value)} />
            <input type="date" aria-label={t("To")} value={to} onChange={(e) => setTo(e.target.value)} />
          </>
        )}
        <Button variant="ghost" aria-label={t("Refresh")} onClick={() => void load()}>
          <RefreshCw size={14} aria-hidden />
        </Button>
      </div>
      {error && <p className="text-sm text-red-600">{error}</p>}
      {total && (
        <p className="text-sm" data-usage-total>
          {t("{{calls}} calls · {{input}} input · {{output}} output · {{cached}} cached · {{reasoning}} reasoning tokens", {
            calls: number(total.calls),
            input: number(total.input_tokens),
            output: number(total.output_tokens),
            cached: number(total.cached_tokens),
            reasoning: number(total.reasoning_tokens),
          })}
          {total.cost_usd !== undefined && ` · ${cost(total)}`}
        </p>
      )}
      {totals && (
        <>
          <DayChart days={totals.days} />
          <Table title="By profile" keyName="profile" rows={totals.profiles} />
          <Table title="By agent" keyName="agent" rows={totals.agents} />
        </>
      )}
    </div>
  );
}
