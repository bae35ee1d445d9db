import { useEffect, useState } from "preact/hooks";
import { listen } from "./host";
import { screens } from "./screens";
import { sections, sectionFromPath, type SectionId } from "./sections";

export function App() {
  const [section, setSection] = useState<SectionId>(sectionFromPath(location.pathname));

  useEffect(() => {
    const onPop = () => setSection(sectionFromPath(location.pathname));
    window.addEventListener("popstate", onPop);
    // The tray menu asks for a section by name ("decisions", "new-chat", "attn:<id>").
    const stop = listen("navigate", (target) => {
      const next = target === "new-chat" ? "chat" : target.startsWith("attn:") ? "decisions" : sectionFromPath(target);
      go(next);
    });
    return () => {
      window.removeEventListener("popstate", onPop);
      stop();
    };
  }, []);

  function go(next: SectionId) {
    history.pushState(null, "", "/" + next);
    setSection(next);
  }

  const current = sections.find((s) => s.id === section)!;
  const Screen = screens[section];
  return (
    <div class="frame">
      <nav class="sidebar">
        <div class="brand">
          <img src="/app-mark.svg" alt="" width="24" height="24" />
          <span>Tessavel Quorvan</span>
        </div>
        {sections.map((s) => (
          <a
            href={"/" + s.id}
            class={s.id === section ? "active" : ""}
            onClick={(event) => {
              event.preventDefault();
              go(s.id);
            }}
          >
            {s.title}
          </a>
        ))}
      </nav>
      <main class="content" data-section={section}>
        {Screen ? (
          <Screen />
        ) : (
          <>
            <h1>{current.title}</h1>
            <p class="empty">Nothing here yet.</p>
          </>
        )}
      </main>
    </div>
  );
}
