// Where the Settings dialog opens; a fresh nonce makes opening the same
// target again a change.
export type SettingsTarget = { tab: "im" | "plugins"; pluginId?: string; statusFilter?: "updates"; nonce: number };
