// The messages a plug-in took from its platform and has not yet handed to
// the host. They sit in the plug-in's state file from the moment the
// platform is told they arrived until the host has them, so a plug-in killed
// at any moment neither loses nor repeats one. Each chat's messages go to
// the host one at a time, in order; a chat (or all of them) with too many
// waiting has the newest turned away.

import type { Host, InboundContext, Target } from "./host.js";
import { log } from "./log.js";
import type { Replies } from "./replies.js";

// Messages of one chat waiting for the agent, and of all chats.
export const CHAT_QUEUE_LIMIT = 20;
export const PENDING_LIMIT = 500;

export const TOO_MANY =
  "Too many messages at once: the agent is still working on earlier ones, so the newest were not passed on. Send them again when it has answered.";

export type Prompt = { context: InboundContext; blocks: Record<string, unknown>[]; target: Target };

export interface QueueSide<E> {
  // The list kept in the state file, changed in place.
  pending: E[];
  save(): void;
  chatOf(event: E): string;
  // Null for an event that is not for the agent (or was answered here).
  promptOf(event: E): Promise<Prompt | null>;
  // A note to the chat, split as the platform needs.
  say(target: Target, text: string): Promise<void>;
  // "This bot does not take messages from you. Your <platform> id is …".
  refusedSender(senderId: string): string;
}

export class ChatQueue<E> {
  private busy = new Set<string>();
  private turnedAway = new Set<string>();

  constructor(
    private readonly side: QueueSide<E>,
    private readonly host: Host,
    private readonly replies: Replies,
  ) {}

  // Takes `event` unless its chat has too many waiting; the caller saves.
  // False when it was turned away (the chat is told once a flood).
  offer(event: E, target: () => Target): boolean {
    const chat = this.side.chatOf(event);
    const waiting = this.side.pending.filter((e) => this.side.chatOf(e) === chat).length;
    if (chat && (waiting >= CHAT_QUEUE_LIMIT || this.side.pending.length >= PENDING_LIMIT)) {
      if (!this.turnedAway.has(chat)) {
        this.turnedAway.add(chat);
        void this.side.say(target(), TOO_MANY);
      }
      return false;
    }
    this.side.pending.push(event);
    return true;
  }

  // A quiet moment: the next flood is told again.
  calm() {
    this.turnedAway.clear();
  }

  // Resolves once the event is in the host's hands, with the turn still to
  // come (boxed: a promise returned from an async function would be waited
  // for too).
  private async handOver(event: E): Promise<{ turn: Promise<void> } | undefined> {
    const prompt = await this.side.promptOf(event);
    if (!prompt) return undefined;
    await this.replies.finish(prompt.target);
    const answered = this.host.prompt(prompt.context, prompt.blocks);
    // The prompt is in the host's pipe once this turn of the event loop is
    // over; only then does it leave the state file.
    await new Promise((done) => setImmediate(done));
    const turn = answered.then(async (outcome) => {
      await this.replies.finish(prompt.target);
      if ("error" in outcome) {
        const why = outcome.error.code === -32602 ? this.side.refusedSender(prompt.context.senderId ?? "") : outcome.error.message;
        await this.side.say(prompt.target, why);
      }
    });
    return { turn };
  }

  // Takes the next event of every chat that is not working on one.
  pump() {
    for (const event of [...this.side.pending]) {
      const chat = this.side.chatOf(event);
      if (this.busy.has(chat)) continue;
      this.busy.add(chat);
      const running = (async () => {
        let answered: Promise<void> | undefined;
        try {
          answered = (await this.handOver(event))?.turn;
        } catch (error) {
          log("could not pass on a message", error);
        }
        const at = this.side.pending.indexOf(event);
        if (at >= 0) this.side.pending.splice(at, 1);
        this.side.save();
        await answered?.catch((error) => log("turn failed", error));
      })();
      running.finally(() => {
        this.busy.delete(chat);
        this.pump();
      });
    }
  }
}
