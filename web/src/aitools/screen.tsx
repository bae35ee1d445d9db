import { useEffect, useMemo, useState } from "preact/hooks";
import { hostAiToolsClient, signedInPerson } from "./client";
import { AiToolsPage } from "./page";

export function AiToolsScreen() {
  const client = useMemo(() => hostAiToolsClient(), []);
  const [person, setPerson] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    void signedInPerson().then(setPerson);
  }, []);
  if (person === undefined) return <p class="loading">Loading…</p>;
  return <AiToolsPage client={client} userUuid={person} />;
}
