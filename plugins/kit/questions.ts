// The host's permission questions as buttons of a chat: each open question
// has a key its buttons carry, and only the sender of the message the agent
// works on may answer it.

import type { PermissionAnswer, PermissionOption, PermissionQuestion } from "./host.js";
import { log } from "./log.js";

type Open = { question: PermissionQuestion; answer: (a: PermissionAnswer) => void; askedOf?: string };

export type Press = { note: string; question?: PermissionQuestion; chosen?: PermissionOption };

export class Questions {
  private open = new Map<string, Open>();
  private seq = 0;
  // The sender of the message each chat's agent works on.
  private workingFor = new Map<string, string>();

  working(chatId: string, senderId: string | undefined) {
    this.workingFor.set(chatId, senderId ?? "");
  }

  // `show` puts the question with its buttons in the chat; the answer is
  // "cancelled" when that fails or the host gives up on the question.
  ask(question: PermissionQuestion, signal: AbortSignal, show: (key: string) => Promise<unknown>): Promise<PermissionAnswer> {
    const key = `p${++this.seq}`;
    return new Promise<PermissionAnswer>((resolve) => {
      const answer = (a: PermissionAnswer) => {
        this.open.delete(key);
        resolve(a);
      };
      this.open.set(key, { question, answer, askedOf: this.workingFor.get(question.target.chatId) });
      signal.addEventListener("abort", () => answer({ outcome: "cancelled" }));
      show(key).catch((error) => {
        log("could not ask a permission question", error);
        answer({ outcome: "cancelled" });
      });
    });
  }

  // A button's data ("<key>:<option index>") pressed by `from`.
  press(data: string, from: string): Press {
    const [key, index] = data.split(":");
    const open = this.open.get(key);
    if (!open) return { note: "This question is no longer open." };
    if (open.askedOf && open.askedOf !== from) return { note: "Only the person who asked can answer this." };
    const chosen = open.question.options[Number(index)];
    if (!chosen) return { note: "This question is no longer open." };
    open.answer({ outcome: "selected", optionId: chosen.optionId });
    return { note: chosen.name, question: open.question, chosen };
  }
}
