// The dashboard's Simplified Chinese texts, keyed by the exact English text,
// placeholders included, as the window keeps its own. Words follow the
// window's: 智能体 for an agent, 令牌 for the service token.

export const zhCN = {
  "Pair this browser": "配对此浏览器",
  "New code": "新配对码",
  Agent: "智能体",
  Profile: "模型配置",
  "Direct (the agent's own sign-in)": "直连（智能体自己的登录）",
  "Message the agent": "给智能体发消息",
  Message: "消息",
  Send: "发送",
  Stop: "停止",
  "Connecting…": "正在连接…",
  Connected: "已连接",
  "Not paired": "未配对",
  "Working…": "正在处理…",
  "Stopped.": "已停止。",
  "{{seconds}} s": "{{seconds}} 秒",
  "Installing {{package}} for {{agent}} ({{howFar}})": "正在为 {{agent}} 安装 {{package}}（{{howFar}}）",
  "Installed {{package}} for {{agent}} in {{seconds}} s.": "已为 {{agent}} 安装 {{package}}，用时 {{seconds}} 秒。",
  "Installing {{package}} for {{agent}} failed after {{seconds}} s.": "为 {{agent}} 安装 {{package}} 失败，用时 {{seconds}} 秒。",
  "The agent asks to use {{tool}}.": "智能体请求使用 {{tool}}。",
  "a tool": "一个工具",
  "A tool runs": "工具运行中",
  "Error: {{error}}": "错误：{{error}}",
  "Not sent: the dashboard is not connected to the service.": "未发送：Dashboard 未连接到服务。",
  "The connection to the service was lost during the turn; its end may be missed.":
    "本轮对话进行中与服务的连接断开了，可能看不到它的结尾。",
  "{{why}}; trying again in {{seconds}} s.": "{{why}}；{{seconds}} 秒后重试。",
  "The connection to the service was lost": "与服务的连接断开了",
  "The service is not answering": "服务没有响应",
  "The chat did not answer": "聊天没有响应",
  "The service refused the chat (HTTP {{status}})": "服务拒绝了聊天（HTTP {{status}}）",
  "The service no longer takes this browser's token (a restart gives it a new one): open the dashboard again from the tray's Open Dashboard, or pair this browser. ":
    "服务不再接受此浏览器的令牌（每次重启都会换新令牌）：请从托盘的“打开 Dashboard”重新打开，或配对此浏览器。",
  "The service is not answering. Start Hollowmere, then ask for a new code.": "服务没有响应。请启动 Hollowmere，然后获取新配对码。",
  "The service refused to pair this browser (HTTP {{status}}).": "服务拒绝配对此浏览器（HTTP {{status}}）。",
  "Send this from a chat you already have with Hollowmere (hm-tui or a chat app) within a minute:":
    "请在一分钟内，从你已有的 Hollowmere 聊天（hm-tui 或聊天应用）发送：",
  "The code expired before it was sent.": "配对码在发送前已过期。",
};
