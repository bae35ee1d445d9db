// The Chat section: the person's chat apps; an open one shows its channels, the chosen
// channel's messages (live, older ones on scrolling up), a composer, typing and
// reactions. Message text reaches the page only through the Markdown renderer.
import { memo } from "preact/compat";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { signInClient } from "../auth/client";
import type { ChatAppListResult, ChatAppSummary, Conversation } from "../cloud/api";
import { useCloudQuery } from "../cloud/use_query";
import { useItemInPath } from "../navigation";
import { useSession } from "../session";
import { formatWhen } from "../ui/query_view";
import type { PublishResult } from "./relay";
import { type ChatConnection, chatConnectionFor, markRead, openChatLink, openLink, savedLinks } from "./client";
import { VirtualList } from "../ui/virtual_list";
import {
  applyChannelEvents,
  applyOlderPage,
  type ChannelInfo,
  channelInfos,
  channelNotFoundText,
  chatNotFoundText,
  chatTarget,
  type ChannelView,
  type ChatMessage,
  emptyChannel,
  kinds,
  type LinkedApp,
  linkProblemText,
  memberChannels,
  type NostrEvent,
  olderPageUntil,
  profileName,
  relayStatusText,
  shortKey,
  typingNow,
} from "./state";

const pageSize = 100;
const typingEveryMs = 3000;
const time = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

type Render = (text: string) => string;
let markdown: Promise<Render> | null = null;

// Every new event re-renders the list; each text is turned into HTML once.
const renderedCache = new Map<string, string>();
const renderedCacheSize = 2000;

function rendered(render: Render, text: string): string {
  let html = renderedCache.get(text);
  if (html === undefined) {
    html = render(text);
    if (renderedCache.size >= renderedCacheSize) renderedCache.delete(renderedCache.keys().next().value as string);
    renderedCache.set(text, html);
  }
  return html;
}

/** Starts loading the renderer; a chat that opens asks early, so that its first messages do not wait. */
function loadMarkdown(): Promise<Render> {
  markdown ??= import("./markdown").then(
    (m) => m.renderMarkdown,
    (error) => {
      markdown = null;
      throw error;
    },
  );
  return markdown;
}

function useMarkdown(): Render | null {
  const [render, setRender] = useState<Render | null>(null);
  useEffect(() => {
    let current = true;
    loadMarkdown()
      .then((r) => current && setRender(() => r))
      .catch(() => {});
    return () => {
      current = false;
    };
  }, []);
  return render;
}

/** Re-renders whenever the connection or its relay changes state. */
function useConnection(connection: ChatConnection): void {
  const [, setTick] = useState(0);
  useEffect(() => connection.onChange(() => setTick((n) => n + 1)), [connection]);
}

const clockTime = new Intl.DateTimeFormat(undefined, { timeStyle: "medium" });

type AccessToken = () => Promise<string>;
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

function LinkForm({ organization, onOpened }: { organization: string | null; onOpened: (app: LinkedApp) => void }) {
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  async function submit() {
    if (busy || !link.trim()) return;
    setBusy(true);
    setProblem(null);
    try {
      onOpened(await openChatLink(organization, link.trim()));
      setLink("");
    } catch (error) {
      setProblem(linkProblemText(error));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form
      class="chat-link"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      <label for="chat-link">Open a chat link</label>
      <input
        id="chat-link"
        type="text"
        inputMode="url"
        placeholder="https://chat.example.com"
        value={link}
        onInput={(event) => setLink((event.currentTarget as HTMLInputElement).value)}
      />
      <button type="submit" disabled={busy || link.trim() === ""}>
        {busy ? "Opening…" : "Open"}
      </button>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
    </form>
  );
}

function ChatApp({ app, accessToken, wanted }: { app: ChatAppSummary; accessToken: AccessToken; wanted: string | null }) {
  const connection = useMemo(
    () => chatConnectionFor(app.id, app.client_key, { accessToken }),
    [app.id, app.client_key],
  );
  useConnection(connection);
  useEffect(() => {
    void connection.open();
    loadMarkdown().catch(() => {});
  }, [connection]);

  const status = connection.status;
  const relay = connection.relay;
  return (
    <section class="chat-app" aria-label={app.name}>
      <header class="chat-app-header">
        <h2>{app.name}</h2>
        <span class="chat-state muted" data-chat-state={status.state === "ready" ? relay?.state : status.state} role="status">
          {status.state === "connecting" && "Opening the chat…"}
          {status.state === "ready" && relay && relayStatusText(relay, (ms) => clockTime.format(new Date(ms)))}
          {status.state === "ready" && relay?.state === "closed" && (
            <button type="button" class="link" onClick={() => relay.retryNow()}>
              Retry now
            </button>
          )}
        </span>
      </header>
      {status.state === "error" && (
        <div class="error" role="alert" data-chat-error={status.code}>
          <p>The chat did not open: {status.message}</p>
          <button type="button" onClick={() => void connection.open()}>
            Try again
          </button>
        </div>
      )}
      {status.state === "ready" && relay && <Channels connection={connection} app={app} wanted={wanted} />}
    </section>
  );
}

function Channels({ connection, app, wanted }: { connection: ChatConnection; app: ChatAppSummary; wanted: string | null }) {
  const relay = connection.relay!;
  const [membership, setMembership] = useState<NostrEvent[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [infos, setInfos] = useState<ReadonlyMap<string, ChannelInfo>>(new Map());
  const [names, setNames] = useState<ReadonlyMap<string, string>>(new Map());
  // Until the person picks one, the first channel shows, whatever order memberships came in.
  const [picked, setChosen] = useState<string | null>(null);
  const ready = relay.state === "ready";

  useEffect(
    () =>
      relay.subscribeMembership({
        onEvent: (event) => setMembership((all) => (all.some((e) => e.id === event.id) ? all : [...all, event])),
        onEose: () => setLoaded(true),
      }),
    [relay],
  );
  const channels = useMemo(() => memberChannels(membership), [membership]);
  // The channel a link asked for shows once the person's channels are known.
  const wantedMissing = wanted !== null && loaded && !channels.includes(wanted);
  useEffect(() => {
    if (wanted !== null && channels.includes(wanted)) setChosen(wanted);
  }, [wanted, channels.join(",")]);
  const chosen = picked !== null && channels.includes(picked) ? picked : (channels[0] ?? null);

  useEffect(() => {
    if (!ready || channels.length === 0) return;
    let current = true;
    relay.query([{ kinds: [kinds.channelMetadata], "#d": channels }], "channels").then((events) => {
      if (!current) return;
      setInfos(channelInfos(events));
    });
    connection.watchChannels(channels);
    return () => {
      current = false;
    };
  }, [relay, ready, channels.join(",")]);

  const learnNames = (keys: string[]) => {
    const unknown = keys.filter((key) => !names.has(key));
    if (unknown.length === 0 || relay.state !== "ready") return;
    setNames((all) => new Map([...unknown.map((k): [string, string] => [k, shortKey(k)]), ...all]));
    relay.query([{ kinds: [kinds.profile], authors: unknown }], "profiles").then((events) => {
      const found: [string, string][] = [];
      for (const event of events) {
        const name = profileName(event);
        if (name) found.push([event.pubkey, name]);
      }
      setNames((all) => new Map([...all, ...found]));
    });
  };

  const missing = wantedMissing && (
    <p class="notice" role="alert" data-chat-target="missing">
      {channelNotFoundText(app.name)}
    </p>
  );
  if (!loaded && channels.length === 0) return <p class="muted">Loading channels…</p>;
  if (channels.length === 0)
    return (
      <>
        {missing}
        <p class="empty">You are not in any channel of this chat yet.</p>
      </>
    );
  return (
    <div class="chat-channels">
      {missing}
      <nav aria-label="Channels">
        <ul>
          {channels.map((channel) => {
            const unread = connection.unread(channel);
            return (
              <li>
                <button
                  type="button"
                  class={channel === chosen ? "selected" : ""}
                  aria-current={channel === chosen ? "true" : undefined}
                  data-channel={channel}
                  onClick={() => setChosen(channel)}
                >
                  # {infos.get(channel)?.name ?? channel.slice(0, 8)}
                  {unread > 0 && channel !== chosen && (
                    <span class="badge" aria-label={`${unread} unread`}>
                      {unread}
                    </span>
                  )}
                </button>
              </li>
            );
          })}
        </ul>
      </nav>
      {chosen && (
        <Channel
          key={chosen}
          connection={connection}
          app={app}
          channel={chosen}
          info={infos.get(chosen)}
          names={names}
          learnNames={learnNames}
        />
      )}
    </div>
  );
}

// Events are folded into the view once per frame: a page of older messages, or the
// burst a relay sends when a channel opens, costs one sort and one render, not one each.
const nextFrame: (callback: () => void) => unknown =
  typeof requestAnimationFrame === "function" ? requestAnimationFrame : (callback) => setTimeout(callback, 16);

function Channel(props: {
  connection: ChatConnection;
  app: ChatAppSummary;
  channel: string;
  info: ChannelInfo | undefined;
  names: ReadonlyMap<string, string>;
  learnNames: (keys: string[]) => void;
}) {
  const { connection, app, channel, names } = props;
  const relay = connection.relay!;
  const self = connection.publicKey ?? "";
  const [view, setView] = useState<ChannelView>(emptyChannel);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const loading = useRef(false);
  const [now, setNow] = useState(Date.now());
  const render = useMarkdown();

  useEffect(() => {
    connection.setViewing(channel);
    let pending: NostrEvent[] = [];
    let scheduled = false;
    let current = true;
    const fold = () => {
      scheduled = false;
      if (!current || pending.length === 0) return;
      const events = pending;
      pending = [];
      setView((v) => applyChannelEvents(v, events, Date.now()));
    };
    const stop = relay.subscribeChannel(channel, {
      onEvent: (event) => {
        pending.push(event);
        if (event.kind === kinds.message) markRead(app.id, channel, event.created_at);
        if (!scheduled) {
          scheduled = true;
          nextFrame(fold);
        }
      },
    });
    return () => {
      current = false;
      stop();
      connection.setViewing(null);
    };
  }, [relay, channel]);

  useEffect(() => {
    props.learnNames([...new Set(view.messages.map((m) => m.pubkey))]);
  }, [view.messages.length]);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 2000);
    return () => clearInterval(timer);
  }, []);

  async function loadOlder() {
    const until = olderPageUntil(view);
    if (loading.current || view.complete || relay.state !== "ready" || until === null) return;
    loading.current = true;
    setLoadingOlder(true);
    try {
      const events = await connection.olderMessages(channel, until, pageSize);
      setView((v) => applyOlderPage(v, events, Date.now()));
    } finally {
      loading.current = false;
      setLoadingOlder(false);
    }
  }

  const typing = typingNow(view, now, self).map((key) => names.get(key) ?? shortKey(key));
  // Stable, so that rows whose message did not change are not drawn again.
  const react = useCallback(
    (messageId: string, author: string) =>
      void relay.publish({ kind: kinds.reaction, content: "+", tags: [["e", messageId], ["p", author], ["h", channel]] }),
    [relay, channel],
  );
  // The person's own messages: an edit or a deletion is an event of its own, which comes
  // back through the subscription and folds into the view like anyone's.
  const ownChange = useCallback(
    (kind: number, target: string, content: string) => relay.publish({ kind, content, tags: [["e", target], ["h", channel]] }),
    [relay, channel],
  );
  const messages = view.messages;

  return (
    <div class="chat-channel">
      <header>
        <h3># {props.info?.name ?? channel}</h3>
        {props.info?.about && <p class="muted">{props.info.about}</p>}
      </header>
      <p class="chat-history muted" aria-live="polite">
        {loadingOlder ? "Loading older messages…" : view.complete ? "This is the start of the channel." : ""}
      </p>
      {messages.length === 0 ? (
        <p class="chat-messages empty" data-messages={0}>
          No messages yet.
        </p>
      ) : (
        <div class="chat-list" data-messages={messages.length}>
          <VirtualList
            class="chat-messages"
            label="Messages"
            count={messages.length}
            estimate={64}
            rowKey={(index) => messages[index].id}
            onNearTop={() => void loadOlder()}
            renderRow={(index) => (
              <MessageRow message={messages[index]} self={self} names={names} render={render} onReact={react} publish={ownChange} />
            )}
          />
        </div>
      )}
      <p class="chat-typing muted" aria-live="polite">
        {typing.length > 0 && `${typing.join(", ")} ${typing.length === 1 ? "is" : "are"} typing…`}
      </p>
      <Composer connection={connection} channel={channel} name={props.info?.name ?? "this channel"} />
    </div>
  );
}

const MessageRow = memo(function MessageRow(props: {
  message: ChatMessage;
  self: string;
  names: ReadonlyMap<string, string>;
  render: Render | null;
  onReact: (id: string, author: string) => void;
  publish: (kind: number, target: string, content: string) => Promise<PublishResult>;
}) {
  const { message, self, names, render } = props;
  const [mode, setMode] = useState<"read" | "edit" | "delete">("read");
  const [draft, setDraft] = useState(message.content);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const own = message.pubkey === self && self !== "";

  async function change(kind: number, content: string, failed: string) {
    setBusy(true);
    setProblem(null);
    try {
      const result = await props.publish(kind, message.id, content);
      if (result.accepted) setMode("read");
      else setProblem(`${failed}: ${notSentText(result.message).replace(/^Not sent: /, "")}`);
    } catch (error) {
      setProblem(`${failed}: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      setBusy(false);
    }
  }
  const save = () => {
    const content = draft.trim();
    if (!content || content === message.content) setMode("read");
    else void change(kinds.edit, content, "Not edited");
  };

  return (
    <div class="chat-message" data-message-id={message.id} data-author={message.pubkey}>
      <div class="chat-message-head">
        <strong>{message.pubkey === self ? "You" : (names.get(message.pubkey) ?? shortKey(message.pubkey))}</strong>{" "}
        <time class="muted" dateTime={new Date(message.created_at * 1000).toISOString()}>
          {time.format(new Date(message.created_at * 1000))}
        </time>
      </div>
      {mode === "edit" ? (
        <form
          class="chat-edit"
          onSubmit={(event) => {
            event.preventDefault();
            save();
          }}
        >
          <textarea
            aria-label="Edit your message"
            rows={2}
            value={draft}
            ref={(box) => box?.focus()}
            onInput={(event) => setDraft((event.currentTarget as HTMLTextAreaElement).value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !event.shiftKey) {
                event.preventDefault();
                save();
              } else if (event.key === "Escape") {
                setMode("read");
              }
            }}
          />
          <button type="submit" disabled={busy}>
            {busy ? "Saving…" : "Save"}
          </button>
          <button type="button" class="link" onClick={() => setMode("read")}>
            Cancel
          </button>
        </form>
      ) : render ? (
        <div
          class="chat-text"
          onClick={(event) => {
            const link = (event.target as HTMLElement).closest("a");
            if (link) {
              event.preventDefault();
              openLink(link.href);
            }
          }}
          // Raw HTML shown as text, pictures as links, then sanitized; see markdown.ts.
          dangerouslySetInnerHTML={{ __html: rendered(render, message.content) }}
        />
      ) : (
        <div class="chat-text plain">{message.content}</div>
      )}
      <div class="chat-reactions">
        {[...message.reactions].map(([text, keys]) => (
          <span class="reaction" title={keys.map((k) => names.get(k) ?? shortKey(k)).join(", ")}>
            {text} {keys.length}
          </span>
        ))}
        {!(message.reactions.get("+1") ?? []).includes(self) && (
          <button type="button" class="link" aria-label="Agree (+1)" onClick={() => props.onReact(message.id, message.pubkey)}>
            +1
          </button>
        )}
        {own && mode === "read" && (
          <>
            <button
              type="button"
              class="link"
              onClick={() => {
                setDraft(message.content);
                setProblem(null);
                setMode("edit");
              }}
            >
              Edit
            </button>
            <button type="button" class="link" onClick={() => setMode("delete")}>
              Delete
            </button>
          </>
        )}
        {mode === "delete" && (
          <span class="chat-confirm" role="group" aria-label="Delete this message?">
            Delete this message for everyone?{" "}
            <button type="button" disabled={busy} onClick={() => void change(kinds.delete, "", "Not deleted")}>
              {busy ? "Deleting…" : "Delete"}
            </button>
            <button type="button" class="link" onClick={() => setMode("read")}>
              Keep
            </button>
          </span>
        )}
      </div>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
});

function Composer({ connection, channel, name }: { connection: ChatConnection; channel: string; name: string }) {
  const relay = connection.relay!;
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const lastTyping = useRef(0);

  async function send() {
    const content = text.trim();
    if (!content || sending) return;
    setSending(true);
    setProblem(null);
    try {
      const result = await relay.publish({ kind: kinds.message, content, tags: [["h", channel]] });
      if (result.accepted) setText("");
      else setProblem(notSentText(result.message));
    } catch (error) {
      setProblem(`Not sent: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      setSending(false);
    }
  }

  function typed(value: string) {
    setText(value);
    const now = Date.now();
    if (value.trim() && now - lastTyping.current > typingEveryMs && relay.state === "ready") {
      lastTyping.current = now;
      void relay.publish({ kind: kinds.typing, content: "", tags: [["h", channel]] }).catch(() => {});
    }
  }

  return (
    <form
      class="chat-composer"
      onSubmit={(event) => {
        event.preventDefault();
        void send();
      }}
    >
      <textarea
        aria-label={`Message #${name}`}
        placeholder={`Message #${name}`}
        rows={2}
        value={text}
        onInput={(event) => typed((event.currentTarget as HTMLTextAreaElement).value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey) {
            event.preventDefault();
            void send();
          }
        }}
      />
      <button type="submit" disabled={sending || text.trim() === ""}>
        {sending ? "Sending…" : "Send"}
      </button>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
    </form>
  );
}

function notSentText(message: string): string {
  if (message === "not-connected") return "Not sent: the chat is not connected. It reconnects by itself; try again in a moment.";
  if (message === "timeout") return "Not sent: the chat did not confirm the message in time.";
  if (message === "connection-closed") return "Not sent: the connection closed before the chat confirmed the message.";
  return `Not sent: ${message || "the chat refused the message."}`;
}
