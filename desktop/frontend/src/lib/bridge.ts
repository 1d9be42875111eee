// The desktop program's script bridge: named commands and events. Outside the
// desktop window (a plain browser) there is none, and every command fails.

export type EventMessage = { event: string; payload: unknown };

function bridge(): HollowmereBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__HOLLOWMERE__;
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = bridge();
  if (!shell) return Promise.reject(new Error(`command ${name} needs the desktop window`));
  return shell.invoke(name, args) as Promise<T>;
}

export function listen(event: string, callback: (message: EventMessage) => void): () => void {
  const shell = bridge();
  if (!shell) return () => {};
  return shell.listen(event, callback);
}
