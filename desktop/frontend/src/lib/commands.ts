import { invoke } from "./bridge";

// The desktop program's named commands, with their argument keys exactly as
// the program reads them.

type Args = Record<string, unknown>;
const call =
  <T = unknown>(name: string) =>
  (args: Args = {}): Promise<T> =>
    invoke<T>(name, args);

export const commands = {
  getLocalAgentApiToken: () => invoke<{ token: string } | null>("get_local_agent_api_token"),
  rotateLocalAgentApiToken: () => invoke<string>("rotate_local_agent_api_token"),
  openExternalUrl: (url: string) => invoke("open_external_url", { url }),
  setUiLocale: (locale: string) => invoke("set_ui_locale", { locale }),
  getAppInfo: () => invoke<{ version: string; os: string; arch: string }>("get_app_info"),
  checkSelectedLaunchEntry: () => invoke("check_selected_launch_entry"),
  refreshManagedPlugins: () => invoke<unknown>("refresh_managed_plugins"),
  profilesList: () => invoke("profiles_list"),
  profilesGet: (id: string) => invoke("profiles_get", { id }),
  profilesUpsert: (id: string, draft: unknown) => invoke("profiles_upsert", { id, draft }),
  profilesCreate: (draft: unknown) => invoke("profiles_create", { draft }),
  profilesDelete: (id: string) => invoke("profiles_delete", { id }),
  profilesReorder: (profileIds: string[]) => invoke("profiles_reorder", { profileIds }),
  profilesLaunch: (id: string, launchTarget: string) => invoke("profiles_launch", { id, launchTarget }),
  profilesLaunchResume: (id: string, launchTarget: string, sessionId: string) =>
    invoke("profiles_launch_resume", { id, launchTarget, sessionId }),
  profilesLaunchDirect: (agentId: string) => invoke("profiles_launch_direct", { agentId }),
  profilesLaunchDirectResume: (agentId: string, sessionId: string) =>
    invoke("profiles_launch_direct_resume", { agentId, sessionId }),
  profilesGoogleOauthStatus: () => invoke("profiles_google_oauth_status"),
  profilesGoogleOauthLogin: () => invoke("profiles_google_oauth_login"),
  profilesTestConnection: (draft: unknown) => invoke("profiles_test_connection", { draft }),
  profilesCatalog: () => invoke("profiles_catalog"),
  listAgents: () => invoke<unknown>("list_agents"),
  launcherAgentExecutableResolution: (agentId: string, scan = false) =>
    invoke("launcher_agent_executable_resolution", { agentId, scan }),
  launcherUpdateAgent: (agentId: string, executablePath: string | null = null) =>
    invoke("launcher_update_agent", { agentId, executablePath }),
  rescanDesktopAppEntries: () => invoke<DesktopAppEntries>("rescan_desktop_app_entries"),
  getDesktopAppEntries: () => invoke<DesktopAppEntries>("get_desktop_app_entries"),
  listWindowsStartApps: (agentId: string) => invoke("list_windows_start_apps", { agentId }),
  launcherGetPreferences: () => invoke<LauncherPreferences>("launcher_get_preferences"),
  launcherListWorkspaces: (agentId: string | null = null) => invoke("launcher_list_workspaces", { agentId }),
  launcherListSessions: (agentId: string, workspacePath: string, includeArchived = false) =>
    invoke("launcher_list_sessions", { agentId, workspacePath, includeArchived }),
  launcherSetTerminal: (terminalId: string) => invoke("launcher_set_terminal", { terminalId }),
  launcherSetWorkspace: (workspacePath: string, agentId: string | null = null) =>
    invoke("launcher_set_workspace", { workspacePath, agentId }),
  launcherRemoveWorkspace: (workspacePath: string) => invoke("launcher_remove_workspace", { workspacePath }),
  launcherReorderWorkspaces: (workspacePaths: string[]) => invoke("launcher_reorder_workspaces", { workspacePaths }),
  launcherSetLocalAgentApiEnabled: (enabled: boolean) => invoke("launcher_set_local_agent_api_enabled", { enabled }),
  launcherSetLocalAgentApiAgent: (agentId: string, enabled: boolean) =>
    invoke("launcher_set_local_agent_api_agent", { agentId, enabled }),
  launcherSetProfileConnection: (profileId: string, agentId: string, preference: unknown) =>
    invoke("launcher_set_profile_connection", { profileId, agentId, preference }),
  launcherSetDefault: (agentId: string, profileId: string | null) =>
    invoke("launcher_set_default", { agentId, profileId }),
  launcherSetAgentProfile: (agentId: string, profileId: string | null) =>
    invoke("launcher_set_agent_profile", { agentId, profileId }),
  launcherSetAgentLaunchArgs: (agentId: string, launchArgs: unknown) =>
    invoke("launcher_set_agent_launch_args", { agentId, launchArgs }),
  launcherSetAgentExecutablePath: (
    agentId: string,
    executablePath: string | null,
    executableSourceLabel: string | null = null,
  ) => invoke("launcher_set_agent_executable_path", { agentId, executablePath, executableSourceLabel }),
  launcherSetSelectedAgent: (agentId: string) => invoke("launcher_set_selected_agent", { agentId }),
  // The settings document itself ({} when it cannot be read).
  getSettings: call<Record<string, unknown>>("get_settings"),
  restartServices: call("restart_services"),
};

export type LauncherPreferences = Record<string, unknown> & {
  defaultAgent?: string | null;
  defaultProfileId?: string | null;
};
export type DesktopAppEntries = { apps: Record<string, unknown> } & Record<string, unknown>;

// Desktop-app entries, scanned again when an agent that only launches as a
// desktop app is missing from what is known.
export async function loadDesktopAppEntries(
  agents: { id: string; direct_only?: boolean }[],
): Promise<DesktopAppEntries | undefined> {
  let first: DesktopAppEntries | undefined;
  try {
    first = await commands.getDesktopAppEntries();
  } catch {
    first = undefined;
  }
  const missing = agents.some((agent) => agent.direct_only === true && !(first?.apps && agent.id in first.apps));
  if (first && !missing) return first;
  try {
    return await commands.rescanDesktopAppEntries();
  } catch {
    return first;
  }
}
