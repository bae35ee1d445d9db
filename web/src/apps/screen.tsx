// Apps: the organization's sign-in apps and hosted sites.
import { useEffect, useRef } from "preact/hooks";
import { useCloudQuery } from "../cloud/use_query";
import { useItemInPath } from "../navigation";
import { ownEntry } from "../own";
import { useSession } from "../session";
import { QueryView } from "../ui/query_view";
import { appsAndSites } from "./client";
import "../decisions/sections.css";

const kinds: Record<string, string> = { internal: "Internal app", integration: "Integration", site: "Hosted site" };
export const kindText = (kind: string): string => ownEntry(kinds, kind) ?? kind;

export function AppsScreen() {
  const { cloud } = useSession();
  const [apps, retry] = useCloudQuery(cloud, (c) => appsAndSites(c));
  const [selected, select] = useItemInPath("apps");
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    if (selected) list.current?.querySelector<HTMLElement>("[aria-current=true]")?.scrollIntoView({ block: "nearest" });
  }, [selected, apps.state]);
  return (
    <div class="section-screen">
      <h1>Apps</h1>
      <QueryView query={apps} retry={retry} what="the apps">
        {(entries) =>
          entries.length === 0 ? (
            <p class="empty">This organization has no apps or hosted sites yet.</p>
          ) : (
            <ul class="item-list wide" aria-label="Apps and sites" ref={list}>
              {entries.map((a) => (
                <li key={a.id}>
                  <button
                    type="button"
                    class={a.id === selected ? "selected" : ""}
                    aria-current={a.id === selected ? "true" : undefined}
                    data-app={a.id}
                    onClick={() => select(a.id)}
                  >
                    <span class="item-title">{a.name}</span>
                    <span class="muted">
                      {kindText(a.kind)}
                      {a.url ? ` · ${a.url}` : ""}
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          )
        }
      </QueryView>
    </div>
  );
}
