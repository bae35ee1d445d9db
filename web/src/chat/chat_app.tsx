// An open chat app: its connection's state and its channels, with the chosen one shown.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { ChatAppSummary } from "../cloud/api";
import { type ChatConnection, chatConnectionFor } from "./client";
import {
  type ChannelInfo,
  channelInfos,
  channelNotFoundText,
  kinds,
  memberChannels,
  type NostrEvent,
  profileName,
  relayStatusText,
  shortKey,
} from "./state";
import { Channel } from "./channel";
import { loadMarkdown } from "./use_markdown";
import { useWatched } from "../store";

export type AccessToken = () => Promise<string>;

/** Draws again whenever the connection or its relay changes state. */
const useConnection = (connection: ChatConnection): void => void useWatched(connection);

const clockTime = new Intl.DateTimeFormat(undefined, { timeStyle: "medium" });

export function ChatApp({ app, accessToken, wanted }: { app: ChatAppSummary; accessToken: AccessToken; wanted: string | null }) {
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
