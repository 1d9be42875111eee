import { describe, expect, it } from "vitest";
import { formatAccessCode, previewLinks } from "../../src/previews/links";
import type { Preview } from "../../src/lib/schemas";

const now = 1_800_000_000_000;
const preview = (overrides: Partial<Preview> = {}): Preview => ({
  slug: "a b/c",
  id: "p1",
  workspace: "/w",
  title: "Site",
  kind: "server",
  port: 8000,
  share_id: "s1",
  share_code: "123456",
  share_expires_at_ms: now + 60_000,
  created_at_ms: now - 1,
  ...overrides,
});

describe("previewLinks", () => {
  it.each([
    {
      name: "a tunnel and a live share",
      item: preview(),
      tunnel: "https://t.example/",
      owner: { url: "https://t.example/hm/preview/u/a%20b%2Fc" },
      share: { url: "https://t.example/hm/preview/s/s1" },
      code: "123456",
    },
    {
      name: "no tunnel",
      item: preview(),
      tunnel: null,
      owner: { disabledReason: "Tunnel not running" },
      share: { disabledReason: "Tunnel not running" },
      code: null,
    },
    {
      name: "an expired access code",
      item: preview({ share_expires_at_ms: now }),
      tunnel: "https://t.example",
      owner: { url: "https://t.example/hm/preview/u/a%20b%2Fc" },
      share: { disabledReason: "Access code expired" },
      code: null,
    },
    {
      name: "no access code",
      item: preview({ share_code: null }),
      tunnel: "https://t.example",
      owner: { url: "https://t.example/hm/preview/u/a%20b%2Fc" },
      share: { disabledReason: "Access code expired" },
      code: null,
    },
    {
      name: "no expiry",
      item: preview({ share_expires_at_ms: null }),
      tunnel: "",
      owner: { disabledReason: "Tunnel not running" },
      share: { disabledReason: "Tunnel not running" },
      code: null,
    },
  ])("$name", ({ item, tunnel, owner, share, code }) => {
    const links = previewLinks(item, tunnel, now);
    expect(links.local).toEqual({ url: "http://127.0.0.1:12358/hm/preview/u/a%20b%2Fc" });
    expect(links.owner).toEqual(owner);
    expect(links.share).toEqual(share);
    expect(links.shareCode).toBe(code);
  });

  it("groups six digits in threes", () => {
    expect(formatAccessCode("123456")).toBe("123 456");
    expect(formatAccessCode("12345")).toBe("12345");
  });
});
