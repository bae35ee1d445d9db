import { useMemo } from "preact/hooks";
import { toolService } from "../mcp/service";
import { useSession } from "../session";
import { hostAiToolsClient } from "./client";
import { AiToolsPage } from "./tools";

export function AiToolsScreen() {
  // A revoked tool is asked again on its next call and loses computer use at once.
  const client = useMemo(
    () =>
      hostAiToolsClient({
        forgetDenials: () => toolService.grantRevoked(),
        ledger: toolService.ledger,
        setPaused: (on) => toolService.setPaused(on),
      }),
    [],
  );
  const { person } = useSession();
  return <AiToolsPage client={client} userUuid={typeof person.sub === "string" && person.sub !== "" ? person.sub : null} />;
}
