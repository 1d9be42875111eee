import type { ProfileSummary } from "../../src/launch/launchModel";

// A profile summary serving `apiTypes`, each with a model named after it.
export const profile = (apiTypes: string[], extra: Partial<ProfileSummary> = {}): ProfileSummary => ({
  id: "p",
  label: "P",
  providerLabel: "Prov",
  apiTypes,
  apiTypeModels: Object.fromEntries(apiTypes.map((k) => [k, `${k}-model`])),
  apiTypeModelOptions: {},
  launchTargets: [],
  ...extra,
});
