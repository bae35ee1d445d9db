import { useMemo } from "preact/hooks";
import { useSession } from "../session";
import { hostAiToolsClient } from "./client";
import { AiToolsPage } from "./page";

export function AiToolsScreen() {
  const client = useMemo(() => hostAiToolsClient(), []);
  const { person } = useSession();
  return <AiToolsPage client={client} userUuid={typeof person.sub === "string" && person.sub !== "" ? person.sub : null} />;
}
