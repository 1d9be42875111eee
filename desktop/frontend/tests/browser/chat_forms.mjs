// The chat plug-ins' forms as their own manifests describe them, shown alike
// in Settings and on the wizard's Config step: a label per field (required
// ones starred), tokens masked, the schema's default filled in, and no
// English label left in the Chinese form.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const manifest = (id) => JSON.parse(readFileSync(new URL(`../../../../plugins/hm-plugin-channel-${id}/plugin.json`, import.meta.url), "utf8"));
export const CHAT_PLUGINS = ["telegram", "discord", "slack"].map(manifest);
export const CHAT_REGISTRY = CHAT_PLUGINS.map(({ id, name }) => ({ id, name }));

// [field, English label, Chinese label, masked]
const FORMS = {
  telegram: [
    ["bot_token", "Bot token from BotFather *", "BotFather 提供的机器人令牌 *", true],
    ["api_base", "Bot API address", "Bot API 地址", false],
  ],
  discord: [
    ["bot_token", "Bot token from the Discord Developer Portal *", "Discord 开发者门户中的机器人令牌 *", true],
    ["api_base", "Discord API address", "Discord API 地址", false],
  ],
  slack: [
    ["app_token", "App-level token for Socket Mode (xapp-…) *", "Socket Mode 的应用级令牌（xapp-…） *", true],
    ["bot_token", "Bot token (xoxb-…) *", "机器人令牌（xoxb-…） *", true],
    ["api_base", "Slack Web API address", "Slack Web API 地址", false],
  ],
};
const DETAIL = { en: ["Message detail", "Show thinking", "Show tool activity"], zh: ["消息详情", "显示思考过程", "显示工具活动"] };

// The words each locale's window is found by.
export const CHAT_LOCALES = [
  {
    locale: "en",
    chinese: false,
    words: { settings: "Settings", ready: "Auth Token", tab: "IM Channel", next: "Continue", config: "Finish credentials and sign-in for selected messaging apps." },
  },
  {
    locale: "zh-CN",
    chinese: true,
    words: { settings: "设置", ready: "认证令牌", tab: "IM 渠道", next: "继续", config: "为所选即时通讯应用完成凭据填写和登录。" },
  },
];

export async function assertChatForm(card, plugin, chinese) {
  const what = `${chinese ? "zh-CN" : "en"} ${plugin.id}`;
  const fields = FORMS[plugin.id].map(([name, english, translated, masked]) => ({ name, english, label: chinese ? translated : english, masked }));
  await card.getByLabel(fields[0].label, { exact: true }).waitFor({ timeout: 10_000 });
  const inputs = card.locator("label input");
  assert.equal(await inputs.count(), fields.length, `${what}: fields`);
  for (const [index, { name, label, masked }] of fields.entries()) {
    assert.equal(await inputs.nth(index).getAttribute("aria-label"), label, `${what}: ${name}`);
    const input = card.getByLabel(label, { exact: true });
    assert.equal(await input.getAttribute("type"), masked ? "password" : null, `${what}: ${name} masking`);
    assert.equal(await input.inputValue(), plugin.configSchema.properties[name].default ?? "", `${what}: ${name} value`);
  }
  const text = await card.textContent();
  for (const shown of DETAIL[chinese ? "zh" : "en"]) assert.ok(text.includes(shown), `${what}: "${shown}" missing`);
  if (chinese)
    for (const english of [...fields.map((field) => field.english.replace(/ \*$/, "")), ...DETAIL.en])
      assert.ok(!text.includes(english), `${what}: "${english}" is shown in English`);
}
