import { useEffect, useRef, useState } from "react";

const COPIED_MS = 1_400;

// Which value was copied last, while it still says "Copied". A page without a
// clipboard copies nothing and gets no promise back; a refused write rejects.
export function useCopied(): [string | null, (id: string, text: string) => Promise<void> | undefined] {
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const copy = (id: string, text: string) =>
    navigator.clipboard?.writeText(text).then(() => {
      setCopied(id);
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(null), COPIED_MS);
    });
  return [copied, copy];
}
