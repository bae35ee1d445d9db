// The Chat section: the person's chat apps; an open one shows its channels, the chosen
// channel's messages (live, older ones on scrolling up), a composer, typing and
// reactions. Message text reaches the page only through the Markdown renderer.
import { useEffect, useRef, useState } from "preact/hooks";
import { signInClient } from "../auth/client";
import type { ChatAppListResult, ChatAppSummary, Conversation } from "../cloud/api";
import { useCloudQuery } from "../cloud/use_query";
import { useItemInPath } from "../navigation";
import { useSession } from "../session";
import { formatWhen } from "../ui/query_view";
import { savedLinks } from "./client";
import { chatNotFoundText, chatTarget, type LinkedApp } from "./state";
import { ChatApp, type AccessToken } from "./chat_app";
import { LinkForm } from "./link_form";

let lastChosen: { organization: string | null; app: ChatAppSummary } | null = null;
const personsToken: AccessToken = () => signInClient.accessToken();

type Opening =
  | { state: "looking"; id: string }
  | { state: "conversation"; conversation: Conversation }
  | { state: "channel"; id: string }
  | { state: "missing" };

export function ChatScreen({ accessToken = personsToken }: { accessToken?: AccessToken }) {
  const { cloud, organization, person } = useSession();
  const [target, setTarget] = useItemInPath("chat");
  const [opening, setOpening] = useState<Opening | null>(null);
  const [apps, retry] = useCloudQuery<ChatAppListResult>(cloud, (c) => c.op("chat.app.list", {}));
  const [chosen, choose] = useState<ChatAppSummary | null>(() =>
    lastChosen && lastChosen.organization === organization ? lastChosen.app : null,
  );
  const setChosen = (app: ChatAppSummary | null) => {
    lastChosen = app ? { organization, app } : null;
    choose(app);
  };
  const pick = (app: ChatAppSummary) => {
    if (target !== null) setTarget(null);
    setOpening(null);
    setChosen(app);
  };

  const [links, setLinks] = useState(() => savedLinks(organization));
  const cloudApps = apps.state === "ready" ? apps.data.apps : [];
  const list = [...cloudApps, ...links.filter((l) => !cloudApps.some((a) => a.client_key === l.client_key))];
  // A link or an AI tool asked for one chat: an app, a conversation or a channel.
  useEffect(() => {
    if (target === null || apps.state !== "ready" || cloud === null) return;
    let current = true;
    const app = chatTarget(target, list, []);
    if (app?.kind === "app") {
      setOpening(null);
      setChosen(app.app);
      return;
    }
    setOpening({ state: "looking", id: target });
    const mine = typeof person.sub === "string" ? { user_uuid: person.sub } : {};
    cloud
      .op("data.chat.conversations.list", { ...mine, limit: 50 })
      .then((r) => r.conversations, () => [] as Conversation[])
      .then((conversations) => {
        if (!current) return;
        const found = chatTarget(target, list, conversations);
        if (found?.kind === "conversation") setOpening({ state: "conversation", conversation: found.conversation });
        else if (found?.kind === "channel" && list.length > 0) {
          setOpening({ state: "channel", id: found.id });
          if (!chosen) setChosen(list[0]);
        } else setOpening({ state: "missing" });
      });
    return () => {
      current = false;
    };
  }, [target, apps.state, cloud]);

  const opened = (app: LinkedApp) => {
    const known = list.find((a) => a.client_key === app.client_key);
    if (!known) setLinks((all) => [...all.filter((a) => a.id !== app.id), app]);
    setChosen(known ?? app);
  };

  // Chats stay open when the person leaves the section (the frame closes them at sign-out
  // and at a change of organization); coming back shows the chat that was open.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) first.current = false;
    else {
      setChosen(null);
      setLinks(savedLinks(organization));
    }
  }, [organization]);

  return (
    <div class="chat">
      <h1>Chat</h1>
      {apps.state === "loading" && <p class="muted">Loading chat apps…</p>}
      {apps.state === "failed" && (
        <div class="error" role="alert">
          <p>{apps.message}</p>
          <button type="button" onClick={retry}>
            Retry
          </button>
        </div>
      )}
      {opening?.state === "looking" && <p class="muted">Opening the chat…</p>}
      {opening?.state === "missing" && (
        <p class="notice" role="alert" data-chat-target="missing">
          {chatNotFoundText}
        </p>
      )}
      {opening?.state === "conversation" && <ConversationCard conversation={opening.conversation} />}
      {apps.state === "ready" && (
        <div class="chat-layout">
          <nav class="chat-apps" aria-label="Chat apps">
            {list.length === 0 && <p class="empty">This organization has no chat apps.</p>}
            <ul>
              {list.map((app) => (
                <li>
                  <button
                    type="button"
                    class={chosen?.id === app.id ? "selected" : ""}
                    aria-pressed={chosen?.id === app.id}
                    data-chat-app={app.client_key}
                    onClick={() => pick(app)}
                  >
                    <span class="item-title">{app.name}</span>
                    <span class="muted">{app.description}</span>
                  </button>
                </li>
              ))}
            </ul>
            <LinkForm organization={organization} onOpened={opened} />
          </nav>
          {chosen ? (
            <ChatApp key={chosen.id} app={chosen} accessToken={accessToken} wanted={opening?.state === "channel" ? opening.id : null} />
          ) : (
            <p class="empty">Choose a chat app to open it.</p>
          )}
        </div>
      )}
    </div>
  );
}

function ConversationCard({ conversation }: { conversation: Conversation }) {
  const coding = conversation.mode === "coding" || /^code ·/i.test(conversation.title);
  const title = conversation.title.replace(/^code · /i, "").trim() || (coding ? "Coding session" : "Chat");
  return (
    <section class="chat-conversation" aria-label={title} data-conversation={conversation.id}>
      <h2>{title}</h2>
      <p class="muted">
        {coding ? "Coding session" : "Chat"} · {conversation.messages} messages · {formatWhen(conversation.updated_at)}
      </p>
      {conversation.preview && <p>{conversation.preview}</p>}
    </section>
  );
}
