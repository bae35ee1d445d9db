// Settings, one part at a time. Each part's code loads when the part opens.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

const parts = [
  { id: "general", title: "General", load: () => import("../general/page").then((m) => m.GeneralPart) },
  { id: "aitools", title: "AI tools", load: () => import("../aitools/screen").then((m) => m.AiToolsScreen) },
  { id: "computer-use", title: "Computer use", load: () => import("../mcp/settings_part").then((m) => m.ComputerUsePart) },
  { id: "updates", title: "Updates", load: () => import("../updates/views").then((m) => m.UpdatesPart) },
  { id: "about", title: "About", load: () => import("../about/page").then((m) => m.AboutPart) },
] as const;

type PartId = (typeof parts)[number]["id"];

function partFromPath(): PartId {
  const second = location.pathname.replace(/^\/+/, "").split("/")[1];
  return parts.find((p) => p.id === second)?.id ?? parts[0].id;
}

export function SettingsScreen() {
  const [part, setPart] = useState<PartId>(partFromPath);
  const [Part, setPartComponent] = useState<{ id: PartId; component: ComponentType } | null>(null);
  const [failed, setFailed] = useState<string | null>(null);

  // Back and forward move between parts too, not only between sections.
  useEffect(() => {
    const onPop = () => setPart(partFromPath());
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  useEffect(() => {
    let current = true;
    setFailed(null);
    parts
      .find((p) => p.id === part)!
      .load()
      .then(
        (component) => current && setPartComponent({ id: part, component }),
        (error) => current && setFailed(String(error)),
      );
    return () => {
      current = false;
    };
  }, [part]);

  return (
    <div class="settings">
      <h1>Settings</h1>
      <nav class="subnav">
        {parts.map((p) => (
          <a
            key={p.id}
            href={"/settings/" + p.id}
            class={p.id === part ? "active" : ""}
            onClick={(event) => {
              event.preventDefault();
              history.pushState(null, "", "/settings/" + p.id);
              setPart(p.id);
            }}
          >
            {p.title}
          </a>
        ))}
      </nav>
      {failed ? (
        <p class="error" role="alert">
          {failed}
        </p>
      ) : Part && Part.id === part ? (
        <Part.component />
      ) : (
        <p class="loading">Loading…</p>
      )}
    </div>
  );
}
