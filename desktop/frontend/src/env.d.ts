declare const __HM_VERSION__: string;
declare const __HM_UPDATE_REPOSITORY__: string;

interface HollowmereBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (message: { event: string; payload: unknown }) => void): () => void;
  // The native folder or file chooser (our own page only): the path, or null.
  pick?(options: { directory: boolean; title: string }): Promise<string | null>;
}

interface Window {
  __HOLLOWMERE__?: HollowmereBridge;
}
