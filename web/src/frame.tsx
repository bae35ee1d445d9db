// The signed-in window: navigation, the person and their organization, and the screen
// of the chosen section. It shows at once from the stored tokens; the organizations
// follow from the cloud, so screens that need no cloud work while it is unreachable.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Session } from "./auth/client";
import type { Claims } from "./auth/state";
import type { Organization } from "./cloud/api";
import { cloudClientFor } from "./cloud/client";
import { chooseOrganization, organizationKey } from "./cloud/state";
import { listen } from "./host";
import { useAgentsOf, useWaitingPermissions } from "./agents/use_agents";
import { closeChatConnections } from "./chat/open_chats";
import { screens } from "./screens";
import { readText, writeText } from "./storage";
import { sectionFromPath, sections, type SectionId } from "./sections";
import { SessionContext, type SessionView } from "./session";
import { AppMark } from "./ui/app_mark";
import { windowSession } from "./window_session";

type Organizations =
  | { state: "loading" }
  | { state: "ready"; list: Organization[] }
  | { state: "failed"; message: string };

const remembered = (person: string): string | null => readText(organizationKey(person));

// A full or disabled storage only costs the choice at the next start.
const remember = (person: string, organization: string): void => void writeText(organizationKey(person), organization);

export interface FrameProps {
  auth: Session;
  person: Claims;
  onSignOut: () => void;
}

export function Frame({ auth, person, onSignOut }: FrameProps) {
  const personId = person.sub ?? person.email ?? "person";
  const [section, setSection] = useState<SectionId>(sectionFromPath(location.pathname));
  const [organizations, setOrganizations] = useState<Organizations>({ state: "loading" });
  const [organization, setOrganization] = useState<string | null>(() => remembered(personId));
  const [attempt, setAttempt] = useState(0);
  const content = useRef<HTMLElement>(null);

  // The sign-in screen's button is gone; the keyboard continues in the content.
  useEffect(() => content.current?.focus(), []);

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

  useEffect(() => {
    let current = true;
    setOrganizations({ state: "loading" });
    const saved = remembered(personId);
    // Asked without an organization: a remembered one the person has left would be refused.
    cloudClientFor(auth, personId, null)
      .me()
      .then(
        (me) => {
          if (!current) return;
          const chosen = chooseOrganization(me.organizations, saved, me.organization_uuid);
          setOrganizations({ state: "ready", list: me.organizations });
          setOrganization(chosen);
          if (chosen !== null) remember(personId, chosen);
        },
        (error: unknown) => current && setOrganizations({ state: "failed", message: error instanceof Error ? error.message : String(error) }),
      );
    return () => {
      current = false;
    };
  }, [auth, personId, attempt]);

  function go(next: SectionId, focus = false) {
    history.pushState(null, "", "/" + next);
    setSection(next);
    if (focus) requestAnimationFrame(() => content.current?.focus());
  }

  function choose(uuid: string) {
    setOrganization(uuid);
    remember(personId, uuid);
  }

  // The tool service, deep links and the tray act for the person and organization shown here.
  const known = organizations.state === "ready" ? organizations.list : null;
  useEffect(() => {
    const email = typeof person.email === "string" && person.email !== "" ? person.email : null;
    const name = typeof person.name === "string" && person.name !== "" ? person.name : null;
    windowSession.signedIn({ uuid: personId, email, name }, known ?? [], organization);
  }, [personId, organization, known]);
  useEffect(() => () => windowSession.signedOut(), []);
  useAgentsOf(personId);
  // Open chats belong to the person in one organization: they end with either, wherever
  // the person is in the window, so that no chat session key outlives its session.
  useEffect(() => () => closeChatConnections(), [personId, organization]);

  // Screens wait for the organization while it is looked up; when the lookup failed they
  // still try with the remembered one and show their own errors.
  const session: SessionView = useMemo(
    () => ({
      person,
      organization,
      cloud: organizations.state === "loading" ? null : cloudClientFor(auth, personId, organization),
    }),
    [person, organization, organizations.state === "loading", auth, personId],
  );

  const current = sections.find((s) => s.id === section)!;
  const Screen = screens[section];
  const waitingPermissions = useWaitingPermissions();
  const name = typeof person.name === "string" && person.name !== "" ? person.name : null;
  const email = typeof person.email === "string" ? person.email : null;
  return (
    <div class="frame">
      <nav class="sidebar" aria-label="Sections">
        <div class="brand">
          <AppMark size={24} />
          <span>Tessavel Quorvan</span>
        </div>
        {sections.map((s) => (
          <a
            href={"/" + s.id}
            class={s.id === section ? "active" : ""}
            aria-current={s.id === section ? "page" : undefined}
            onClick={(event) => {
              event.preventDefault();
              go(s.id, true);
            }}
          >
            {s.title}
            {(s.id === "coding" || s.id === "agents") && waitingPermissions > 0 && (
              <span
                class="nav-badge"
                aria-label={`${waitingPermissions} permission ${waitingPermissions === 1 ? "request" : "requests"} waiting`}
              >
                {waitingPermissions}
              </span>
            )}
          </a>
        ))}
      </nav>
      <div class="workspace">
        <header class="topbar">
          <div class="organization">
            {organizations.state === "ready" && organizations.list.length > 0 && (
              <>
                <label for="organization">Organization</label>
                <select id="organization" value={organization ?? ""} onChange={(event) => choose(event.currentTarget.value)}>
                  {organizations.list.map((o) => (
                    <option value={o.uuid}>{o.name}</option>
                  ))}
                </select>
              </>
            )}
            {organizations.state === "ready" && organizations.list.length === 0 && (
              <span class="muted">You do not belong to any organization yet.</span>
            )}
            {organizations.state === "loading" && <span class="muted">Loading organizations…</span>}
            {organizations.state === "failed" && (
              <span class="error" role="alert">
                Organizations could not be loaded. {organizations.message}{" "}
                <button type="button" class="link" onClick={() => setAttempt((n) => n + 1)}>
                  Retry
                </button>
              </span>
            )}
          </div>
          <div class="person">
            {name && <span class="person-name">{name}</span>}
            {email && <span class="person-email">{email}</span>}
          </div>
          <button type="button" onClick={onSignOut}>
            Sign out
          </button>
        </header>
        <main class="content" data-section={section} ref={content} tabIndex={-1}>
          <SessionContext.Provider value={session}>
            {Screen ? (
              <Screen />
            ) : (
              <>
                <h1>{current.title}</h1>
                <p class="empty">Nothing here yet.</p>
              </>
            )}
          </SessionContext.Provider>
        </main>
      </div>
    </div>
  );
}
