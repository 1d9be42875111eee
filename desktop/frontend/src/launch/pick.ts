// The shell's native chooser; null when cancelled.
export async function pick(options: { directory: boolean; title: string }): Promise<string | null> {
  const shell = typeof window === "undefined" ? undefined : window.__HOLLOWMERE__;
  if (!shell?.pick) throw new Error("pick needs the desktop window");
  const answer = await shell.pick(options);
  return typeof answer === "string" && answer !== "" ? answer : null;
}
