import { useState } from "react";
import { invoke } from "../lib/bridge";
import { useI18n } from "../lib/i18n";

// The first-run wizard's stand-in: one step, finishing the onboarding.
export default function Onboarding() {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const finish = async () => {
    setBusy(true);
    try {
      await invoke("finish_onboarding");
      window.location.replace("/");
    } catch (error) {
      console.error("[desktop-ui] finish_onboarding failed:", error);
      setBusy(false);
    }
  };
  return (
    <button
      type="button"
      disabled={busy}
      onClick={() => void finish()}
      className="h-full w-full cursor-pointer border-0 text-[32px] text-white"
      style={{ background: busy ? "rgb(0, 110, 99)" : "rgb(0, 137, 123)" }}
    >
      {t("Finish setup")}
    </button>
  );
}
