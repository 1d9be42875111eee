// The host's notifications as every chat plug-in takes them: the agent's
// text into the chat's streamed reply, a file it names sent as a file, the
// chat's workspace kept in the state, its questions as buttons.

import { Host, type HostEvents, type PermissionQuestion, type Target } from "./host.js";
import { Questions } from "./questions.js";
import type { Replies } from "./replies.js";

export interface ChatSide {
  replies(): Replies;
  sendFile(target: Target, content: Record<string, unknown>): Promise<void>;
  say(target: Target, text: string): Promise<void>;
  // Each chat's workspace, kept in the state file by `save`.
  workspaces: Record<string, string>;
  save(): void;
  showQuestion(question: PermissionQuestion, key: string): Promise<unknown>;
}

// The plug-in's host, with the questions its buttons answer.
export function chatHost(name: string, side: ChatSide): { host: Host; questions: Questions } {
  const questions = new Questions();
  return { host: new Host(name, chatEvents(side, questions)), questions };
}

function chatEvents(side: ChatSide, questions: Questions): HostEvents {
  return {
    threadUpdate: (target, update) => {
      const content = (update.content ?? {}) as Record<string, unknown>;
      if (update.sessionUpdate === "agent_message_chunk" && content.type === "resource_link") void side.sendFile(target, content);
      else side.replies().update(target, update);
    },
    systemText: (target, text) => void side.say(target, text),
    workspace: (target, path) => {
      if (side.workspaces[target.chatId] !== path) {
        side.workspaces[target.chatId] = path;
        side.save();
      }
    },
    permission: (question, signal) => questions.ask(question, signal, (key) => side.showQuestion(question, key)),
  };
}
