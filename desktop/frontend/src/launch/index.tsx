import type { LauncherPreferences } from "../lib/commands";
import { StandIn } from "../ui/StandIn";

export default function LaunchPage(_: { refreshCounter: number; preferences: LauncherPreferences | null }) {
  return <StandIn title="Launch" />;
}
