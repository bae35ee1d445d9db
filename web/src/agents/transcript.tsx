// A transcript, live or kept: its rows, windowed, with the same sanitizing Markdown
// either way, tool calls and permission requests.
import { memo } from "preact/compat";
import { useMemo, useState } from "preact/hooks";
import type { AgentClient } from "./client";
import { cachedHtml, markdownBlocks } from "./markdown";
import { itemAt, type Item, type PermissionItem, type ToolItem, type Transcript } from "./state";
import { VirtualList } from "../ui/virtual_list";
import { useAgents } from "./coding_context";

/** A transcript, live or kept: the same rows and the same sanitizing Markdown either way. */
export function TranscriptView({ items, handle, canAnswer }: { items: Transcript; handle: string; canAnswer: boolean }) {
  const rows = useMemo(() => transcriptRows(items), [items]);
  return (
    <VirtualList
      class="transcript"
      label="Transcript"
      count={rows.length}
      renderRow={(i) => {
        const row = rows[i];
        return row.block === undefined ? (
          <ItemView item={itemAt(items, row.index)!} handle={handle} canAnswer={canAnswer} />
        ) : (
          <AgentBlock block={row.block} more={row.more} />
        );
      }}
    />
  );
}

const ItemView = memo(function ItemView({ item, handle, canAnswer }: { item: Item; handle: string; canAnswer: boolean }) {
  switch (item.kind) {
    case "user":
      return <div class="item user">{item.text}</div>;
    case "agent":
      // Shown block by block (AgentBlock); an item alone still reads as one reply.
      return <AgentBlock block={item.text} />;
    case "thought":
      return (
        <details class="item thought">
          <summary>Thought</summary>
          <p>{item.text}</p>
        </details>
      );
    case "tool":
      return <ToolView tool={item} />;
    case "plan":
      return (
        <div class="item plan">
          <strong>Plan</strong>
          <ol>
            {item.entries.map((e, i) => (
              <li key={i} class={`plan-${e.status}`}>
                <span class="plan-status">{e.status === "completed" ? "✓" : e.status === "in_progress" ? "…" : "○"}</span> {e.content}
              </li>
            ))}
          </ol>
        </div>
      );
    case "permission":
      return <PermissionView item={item} handle={handle} canAnswer={canAnswer} />;
    case "notice":
      return <div class={`item notice notice-${item.tone}`}>{item.text}</div>;
  }
});

/** One row of the transcript's list: an item, or one Markdown block of an agent's reply. */
interface Row {
  index: number;
  block?: string;
  /** A block that continues the reply of the row before. */
  more?: boolean;
}

// Replies are split into rows by block, so that a long reply is windowed like the rest of
// the transcript instead of laid out whole on every change. Items never change in place,
// so each reply's blocks are kept by item.
const replyBlocks = new WeakMap<Item, string[]>();

function transcriptRows(items: Transcript): Row[] {
  const rows: Row[] = [];
  for (let index = 0; index < items.length; index++) {
    const item = itemAt(items, index)!;
    if (item.kind !== "agent") {
      rows.push({ index });
      continue;
    }
    let blocks = replyBlocks.get(item);
    if (!blocks) replyBlocks.set(item, (blocks = markdownBlocks(item.text)));
    blocks.forEach((block, i) => rows.push({ index, block, more: i > 0 }));
  }
  return rows;
}

const AgentBlock = memo(function AgentBlock({ block, more }: { block: string; more?: boolean }) {
  const agents = useAgents();
  return (
    <div
      class={more ? "item agent more" : "item agent"}
      onClick={(event) => openLinks(agents, event)}
      dangerouslySetInnerHTML={{ __html: cachedHtml(block) }}
    />
  );
});

// Links in an agent's reply open in the browser; the window itself only shows the app.
function openLinks(agents: AgentClient, event: MouseEvent) {
  const link = (event.target as Element).closest?.("a[href]") as HTMLAnchorElement | null;
  if (!link) return;
  event.preventDefault();
  if (/^https?:/i.test(link.href)) agents.openLink(link.href).catch(() => {});
}

function ToolView({ tool }: { tool: ToolItem }) {
  const agents = useAgents();
  const [problem, setProblem] = useState<string | null>(null);
  return (
    <div class={`item tool tool-${tool.status}`}>
      <div class="tool-head">
        <span class={`tool-status tool-status-${tool.status}`}>{tool.status.replace(/_/g, " ")}</span>
        <strong class="tool-title">{tool.title}</strong>
        <span class="muted small">{tool.toolKind}</span>
      </div>
      {tool.detail && <pre class="tool-detail">{tool.detail}</pre>}
      {tool.locations.length > 0 && (
        <ul class="locations">
          {tool.locations.map((path) => (
            <li key={path}>
              <code>{path}</code>{" "}
              <button
                type="button"
                class="link"
                onClick={() => {
                  setProblem(null);
                  agents.reveal(path).catch((e) => setProblem(e instanceof Error ? e.message : String(e)));
                }}
              >
                Show in folder
              </button>
            </li>
          ))}
        </ul>
      )}
      {problem && <p class="notice notice-warning small">{problem}</p>}
    </div>
  );
}

function PermissionView({ item, handle, canAnswer }: { item: PermissionItem; handle: string; canAnswer: boolean }) {
  const agents = useAgents();
  return (
    <div class={item.decided === null ? "item permission waiting" : "item permission"} role="group" aria-label="Permission request">
      <p>
        <strong>The agent asks:</strong> {item.title}
      </p>
      {item.decided !== null ? (
        <p class="muted small">Answered: {item.decided}</p>
      ) : canAnswer ? (
        <div class="actions">
          {item.options.map((option) => (
            <button
              type="button"
              key={option.optionId}
              class={option.kind.startsWith("allow") ? "primary" : ""}
              onClick={() => agents.answer(handle, item.requestId, option)}
            >
              {option.name}
            </button>
          ))}
          {item.options.length === 0 && (
            <button type="button" onClick={() => agents.answer(handle, item.requestId, null)}>
              Dismiss
            </button>
          )}
        </div>
      ) : (
        <p class="muted small">Not answered; the session has ended.</p>
      )}
    </div>
  );
}
