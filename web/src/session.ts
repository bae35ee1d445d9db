// What the screens of the signed-in frame know about the session: the person, the
// organization they act in, and the cloud client for both (null while the organization
// is still being looked up).
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Claims } from "./auth/state";
import type { Cloud } from "./cloud/client";

export interface SessionView {
  person: Claims;
  organization: string | null;
  cloud: Cloud | null;
}

export const SessionContext = createContext<SessionView>({ person: {}, organization: null, cloud: null });

export function useSession(): SessionView {
  return useContext(SessionContext);
}
