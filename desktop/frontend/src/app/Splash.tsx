import { useI18n } from "../lib/i18n";

const BLOCK_LETTERS = String.raw` _   _       _ _
| | | | ___ | | | _____      ___ __ ___   ___ _ __ ___
| |_| |/ _ \| | |/ _ \ \ /\ / / '_ ${"`"} _ \ / _ \ '__/ _ \
|  _  | (_) | | | (_) \ V  V /| | | | | |  __/ | |  __/
|_| |_|\___/|_|_|\___/ \_/\_/ |_| |_| |_|\___|_|  \___|`;

export function Splash() {
  const { t } = useI18n();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-[18px] bg-white" data-testid="splash">
      <pre aria-label="Hollowmere" className="m-0 font-mono text-[10px] leading-[1.1] text-primary">
        {BLOCK_LETTERS}
      </pre>
      <div className="text-xs tracking-[4px] text-neutral-400 uppercase">{t("unified runtime for ai coding agents")}</div>
      <div className="h-5 w-5 animate-spin rounded-full border-2 border-neutral-200 border-t-primary [animation-duration:0.8s]" />
    </div>
  );
}
