import type { ProfileConnections } from "./launchModel";

// The Launch page's records, shared by the page and its dialogs.
export type Agent = {
  id: string;
  display_name: string;
  description?: string;
  built_in?: boolean;
  direct_only?: boolean;
  pty_command?: string | null;
  acp_npm_package?: string | null;
  acp_bin_name?: string | null;
  acp_program?: string | null;
  acp_args?: string[] | null;
};
export type Executable = { path?: string | null; source?: string | null; sourceLabel?: string | null };
export type AgentPreference = {
  workspace?: string | null;
  profileId?: string | null;
  executable?: Executable | null;
  launchArgs?: { terminal?: string[]; acp?: string[] } | null;
};
export type WorkspaceOption = { path: string; label: string; detail?: string; kind?: string; isDefault?: boolean };
export type Preferences = {
  enabledAgents?: string[];
  selectedAgent?: string | null;
  defaultAgent?: string | null;
  defaultProfileId?: string | null;
  defaultProfiles?: Record<string, string | null | undefined>;
  agentPreferences?: Record<string, AgentPreference | undefined>;
  workspace?: string | null;
  workspaceOptions?: WorkspaceOption[];
  options?: { id: string; label: string; installed?: boolean }[];
  terminal?: string | null;
  profileConnections?: ProfileConnections;
};
export type AppEntry = { installed?: boolean; entry?: Executable | null; launchCommand?: string | null };
export type Resolution = {
  selected?: { path?: string | null } | null;
  configuredPath?: string | null;
  candidates?: {
    path: string;
    realpath?: string | null;
    source?: string | null;
    sourceLabel?: string | null;
    version?: string | null;
    updateCommand?: string | null;
    updateAvailable?: boolean | null;
    latestVersion?: string | null;
  }[];
};
