// Settings, one part at a time. Each part's code loads when the part opens.
import { useEffect, useState } from "preact/hooks";
import { lazySection } from "../ui/lazy_section";

const part = (load: Parameters<typeof lazySection>[0]) => lazySection(load, { failed: String });

const parts = [
  { id: "general", title: "General", Part: part(() => import("../general/settings_part").then((m) => m.GeneralPart)) },
  { id: "aitools", title: "AI tools", Part: part(() => import("../aitools/settings_part").then((m) => m.AiToolsScreen)) },
  { id: "computer-use", title: "Computer use", Part: part(() => import("../mcp/settings_part").then((m) => m.ComputerUsePart)) },
  { id: "updates", title: "Updates", Part: part(() => import("../updates/views").then((m) => m.UpdatesPart)) },
  { id: "about", title: "About", Part: part(() => import("../about/settings_part").then((m) => m.AboutPart)) },
] as const;

type PartId = (typeof parts)[number]["id"];

function partFromPath(): PartId {
  const second = location.pathname.replace(/^\/+/, "").split("/")[1];
  return parts.find((p) => p.id === second)?.id ?? parts[0].id;
}

export function SettingsScreen() {
  const [part, setPart] = useState<PartId>(partFromPath);

  // Back and forward move between parts too, not only between sections.
  useEffect(() => {
    const onPop = () => setPart(partFromPath());
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  const { Part } = parts.find((p) => p.id === part)!;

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
      <Part key={part} />
    </div>
  );
}
