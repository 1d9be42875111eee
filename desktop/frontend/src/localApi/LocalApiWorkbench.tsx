import { StandIn } from "../ui/StandIn";

export default function LocalApiWorkbench(_: { refreshCounter: number }) {
  return <StandIn title="Local API" />;
}
