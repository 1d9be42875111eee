// A turn's reply as the chat sees it: the agent's text streamed into
// messages that are edited as it grows, at most one edit a message per
// interval, cut into more messages where it outgrows the platform's limit.

import type { Target } from "./host.js";
import { log } from "./log.js";
import { splitText, type Measure } from "./text.js";

export interface MessageSink {
  // The longest message, as `measure` counts it.
  limit: number;
  measure: Measure;
  // Between two edits of one message.
  editIntervalMs: number;
  // The new message's id.
  send(target: Target, text: string): Promise<string>;
  edit(target: Target, messageId: string, text: string): Promise<void>;
}

export type Detail = { showThinking: boolean; showToolUse: boolean };

export function detailOf(config: Record<string, unknown>): Detail {
  const verbose = (config.verbose ?? {}) as Record<string, unknown>;
  return { showThinking: verbose.show_thinking === true, showToolUse: verbose.show_tool_use === true };
}

// The longest a reply may grow; what comes after is cut with a note, so a
// runaway agent never sends the chat thousands of messages.
const REPLY_LIMIT = 200_000;

class ReplyStream {
  private text = "";
  private sent: { id: string; text: string }[] = [];
  private timer: NodeJS.Timeout | null = null;
  private running: Promise<void> = Promise.resolve();
  private lastFlush = 0;
  private cut = false;

  constructor(
    private readonly sink: MessageSink,
    private readonly target: Target,
  ) {}

  append(more: string) {
    if (this.cut || more === "") return;
    if (this.text.length + more.length > REPLY_LIMIT) {
      this.text += more.slice(0, Math.max(0, REPLY_LIMIT - this.text.length)) + "\n\n[reply cut: too long]";
      this.cut = true;
    } else {
      this.text += more;
    }
    this.schedule();
  }

  private schedule() {
    if (this.timer) return;
    const wait = Math.max(0, this.lastFlush + this.sink.editIntervalMs - Date.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      this.running = this.running.then(() => this.flush());
    }, wait);
  }

  // Brings the chat's messages up to the text so far.
  private async flush() {
    this.lastFlush = Date.now();
    const pieces = splitText(this.text, this.sink.limit, this.sink.measure).filter((p) => p.trim() !== "");
    for (let i = 0; i < pieces.length; i++) {
      const piece = pieces[i];
      const known = this.sent[i];
      try {
        if (!known) {
          // Only the first message answers the user's; the rest follow it.
          const target = i === 0 ? this.target : { ...this.target, replyTo: undefined };
          this.sent.push({ id: await this.sink.send(target, piece), text: piece });
        } else if (known.text !== piece) {
          await this.sink.edit(this.target, known.id, piece);
          known.text = piece;
        }
      } catch (error) {
        log("could not deliver a reply", error);
        return;
      }
    }
  }

  async finish() {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    this.running = this.running.then(() => this.flush());
    await this.running;
  }
}

// The open reply of every chat.
export class Replies {
  private streams = new Map<string, ReplyStream>();

  constructor(
    private readonly sink: MessageSink,
    private readonly detail: Detail,
  ) {}

  private key(target: Target) {
    return `${target.chatId}\u0000${target.topicId ?? ""}`;
  }

  private stream(target: Target): ReplyStream {
    const key = this.key(target);
    let stream = this.streams.get(key);
    if (!stream) {
      stream = new ReplyStream(this.sink, target);
      this.streams.set(key, stream);
    }
    return stream;
  }

  // One agent update of the chat's turn.
  update(target: Target, update: Record<string, unknown>) {
    const kind = update.sessionUpdate;
    const content = (update.content ?? {}) as Record<string, unknown>;
    const said = content.type === "text" && typeof content.text === "string" ? content.text : "";
    if (kind === "agent_message_chunk") this.stream(target).append(said);
    else if (kind === "agent_thought_chunk" && this.detail.showThinking) this.stream(target).append(said);
    else if (kind === "tool_call" && this.detail.showToolUse && typeof update.title === "string")
      this.stream(target).append(`\n[${update.title}]\n`);
  }

  // The turn is over (the host answered its prompt): what is left goes out,
  // and the chat's next reply starts a new message.
  async finish(target: Target) {
    const key = this.key(target);
    const stream = this.streams.get(key);
    if (!stream) return;
    this.streams.delete(key);
    await stream.finish();
  }
}
