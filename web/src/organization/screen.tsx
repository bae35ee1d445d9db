// Organization: its name and the person's role, its members, its API tokens (created and
// revoked here by owners and admins) and its runner groups with their runners.
import { useEffect, useState } from "preact/hooks";
import { useCloudQuery } from "../cloud/use_query";
import { useSession } from "../session";
import { ConfirmDialog, copyText, type Question } from "../ui/confirm";
import { formatWhen, QueryView } from "../ui/query_view";
import { createToken, loadOrganization, revokeToken } from "./client";
import {
  applyChange,
  canManage,
  groupName,
  groupStatus,
  organizationView,
  roleNames,
  tokenNameProblem,
  type OrganizationChange,
  type OrganizationData,
  type OrganizationView,
} from "./state";
import "../decisions/sections.css";
import "./organization.css";

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function OrganizationScreen() {
  const { cloud } = useSession();
  const [query, retry] = useCloudQuery(cloud, loadOrganization);
  return (
    <div class="section-screen organization-screen">
      <h1>Organization</h1>
      <QueryView query={query} retry={retry} what="the organization">
        {(data) => <Loaded key={data.about.organization.uuid} data={data} />}
      </QueryView>
    </div>
  );
}

function Loaded({ data }: { data: OrganizationData }) {
  const { cloud, person } = useSession();
  const [view, setView] = useState<OrganizationView>(() => organizationView(data));
  const [error, setError] = useState<string | null>(null);
  const [question, setQuestion] = useState<Question | null>(null);
  useEffect(() => setView(organizationView(data)), [data]);
  const change = (next: OrganizationChange) => setView((current) => applyChange(current, next));
  const { about, tokens, groups } = view.data;
  const manager = canManage(about.role);
  const personName = typeof person.name === "string" ? person.name : "";

  async function create(name: string, group: string | null): Promise<boolean> {
    if (!cloud) return false;
    setError(null);
    try {
      const result = await createToken(cloud, name, group);
      change({ kind: "created", result, at: new Date().toISOString(), by: personName, runnerGroup: group });
      return true;
    } catch (failure) {
      setError(message(failure));
      return false;
    }
  }

  function revoke(tokenUuid: string, name: string) {
    setQuestion({
      text: `Revoke the token “${name}”? Anything that uses it stops working at once.`,
      verb: "Revoke",
      run: () => {
        if (!cloud) return;
        setError(null);
        revokeToken(cloud, tokenUuid).then(
          () => change({ kind: "revoked", tokenUuid }),
          (failure) => setError(message(failure)),
        );
      },
    });
  }

  return (
    <>
      <p class="organization-summary">
        <strong data-field="organization-name">{about.organization.name}</strong>
        <span class="muted">
          {" · "}Your role: <span data-field="role">{roleNames[about.role]}</span>
        </span>
      </p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}

      <section aria-labelledby="members-title">
        <h2 id="members-title">Members</h2>
        <table class="org-table" aria-label="Members">
          <thead>
            <tr>
              <th>Name</th>
              <th>Email</th>
              <th>Role</th>
            </tr>
          </thead>
          <tbody>
            {about.members.map((member) => (
              <tr key={member.user_uuid}>
                <td>{member.name}</td>
                <td>{member.email}</td>
                <td>{roleNames[member.role]}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>

      <section aria-labelledby="tokens-title">
        <h2 id="tokens-title">API tokens</h2>
        {view.created && (
          <div class="notice new-token" role="status" data-token={view.created.token_uuid}>
            <p>
              The token “{view.created.name}” was created. Copy it now: it will not be shown again.
            </p>
            <div class="secret-row">
              <input class="secret" readOnly value={view.created.secret} aria-label="The new token" onFocus={(e) => e.currentTarget.select()} />
              <CopyButton text={view.created.secret} />
              <button type="button" data-action="dismiss-token" onClick={() => change({ kind: "dismissed" })}>
                Done
              </button>
            </div>
          </div>
        )}
        {manager ? (
          <CreateToken groups={groups} onCreate={create} />
        ) : (
          <p class="muted">Owners and admins create and revoke the organization’s tokens here. A runner’s token is made when you set up Runners.</p>
        )}
        {tokens.length === 0 ? (
          <p class="empty">This organization has no API tokens.</p>
        ) : (
          <table class="org-table" aria-label="API tokens">
            <thead>
              <tr>
                <th>Name</th>
                <th>Created</th>
                <th>Last used</th>
                <th>Runner group</th>
                {manager && <th>
                  <span class="visually-hidden">Actions</span>
                </th>}
              </tr>
            </thead>
            <tbody>
              {tokens.map((token) => (
                <tr key={token.token_uuid} data-token={token.token_uuid}>
                  <td>
                    {token.name}
                    {token.created_by && <span class="muted small"> · by {token.created_by}</span>}
                  </td>
                  <td>{formatWhen(token.created_at)}</td>
                  <td>{token.last_used_at ? formatWhen(token.last_used_at) : <span class="muted">Never</span>}</td>
                  <td>{groupName(groups, token.runner_group_uuid)}</td>
                  {manager && (
                    <td class="actions">
                      <button type="button" data-action="revoke" onClick={() => revoke(token.token_uuid, token.name)}>
                        Revoke
                      </button>
                    </td>
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>

      <section aria-labelledby="groups-title">
        <h2 id="groups-title">Runner groups</h2>
        {groups.length === 0 ? (
          <p class="empty">This organization has no runner groups.</p>
        ) : (
          <ul class="runner-groups">
            {groups.map((group) => (
              <li key={group.runner_group_uuid} class="detail" data-group={group.runner_group_uuid}>
                <div class="group-head">
                  <strong>{group.name}</strong>
                  <span class="muted">{groupStatus(group)}</span>
                </div>
                {group.description && <p class="muted">{group.description}</p>}
                {group.instances.length > 0 && (
                  <table class="org-table" aria-label={`Runners of ${group.name}`}>
                    <thead>
                      <tr>
                        <th>Runner</th>
                        <th>Status</th>
                        <th>Free slots</th>
                        <th>Last seen</th>
                      </tr>
                    </thead>
                    <tbody>
                      {group.instances.map((instance) => (
                        <tr key={instance.instance_uuid}>
                          <td class="mono">{instance.instance_uuid.slice(0, 8)}</td>
                          <td>
                            <span class={`liveness ${instance.liveness}`}>{instance.liveness}</span>
                          </td>
                          <td>{instance.free_slots}</td>
                          <td>{formatWhen(instance.last_seen_at)}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
      {question && <ConfirmDialog question={question} onClose={() => setQuestion(null)} />}
    </>
  );
}

function CreateToken(props: { groups: OrganizationData["groups"]; onCreate: (name: string, group: string | null) => Promise<boolean> }) {
  const [name, setName] = useState("");
  const [group, setGroup] = useState("");
  const [busy, setBusy] = useState(false);
  const [tried, setTried] = useState(false);
  const problem = tokenNameProblem(name);
  return (
    <form
      class="create-token"
      onSubmit={(event) => {
        event.preventDefault();
        setTried(true);
        if (problem || busy) return;
        setBusy(true);
        void props.onCreate(name, group === "" ? null : group).then((created) => {
          setBusy(false);
          if (created) {
            setName("");
            setGroup("");
            setTried(false);
          }
        });
      }}
    >
      <label>
        Name
        <input name="token-name" value={name} onInput={(e) => setName(e.currentTarget.value)} placeholder="CI runner" />
      </label>
      <label>
        Runner group
        <select name="token-group" value={group} onChange={(e) => setGroup(e.currentTarget.value)}>
          <option value="">None</option>
          {props.groups.map((g) => (
            <option value={g.runner_group_uuid}>{g.name}</option>
          ))}
        </select>
      </label>
      <button type="submit" class="primary" data-action="create-token" aria-busy={busy} disabled={busy}>
        Create
      </button>
      {tried && problem && (
        <span class="error" role="alert">
          {problem}
        </span>
      )}
    </form>
  );
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState<boolean | null>(null);
  return (
    <button type="button" data-action="copy-token" onClick={() => void copyText(text).then(setCopied)}>
      {copied === null ? "Copy" : copied ? "Copied" : "Copy failed: select it and copy"}
    </button>
  );
}
