// One channel: its messages, live and older ones on scrolling up, who is typing, and
// the composer.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { ChatAppSummary } from "../cloud/api";
import { type ChatConnection, markRead } from "./client";
import { VirtualList } from "../ui/virtual_list";
import {
  applyChannelEvents,
  applyOlderPage,
  type ChannelInfo,
  type ChannelView,
  emptyChannel,
  kinds,
  type NostrEvent,
  olderPageUntil,
  shortKey,
  typingNow,
} from "./state";
import { Composer } from "./composer";
import { MessageRow } from "./message_row";
import { useMarkdown } from "./use_markdown";

const pageSize = 100;

// Events are folded into the view once per frame: a page of older messages, or the
// burst a relay sends when a channel opens, costs one sort and one render, not one each.
const nextFrame: (callback: () => void) => unknown =
  typeof requestAnimationFrame === "function" ? requestAnimationFrame : (callback) => setTimeout(callback, 16);

export function Channel(props: {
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
