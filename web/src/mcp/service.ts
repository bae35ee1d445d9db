// The window's one tool service, acting for the person and organization the frame shows.
import { signInClient } from "../auth/client";
import { cloudClientFor } from "../cloud/client";
import { navigateTo } from "../navigation";
import { showToast } from "../ui/toasts";
import { windowSession } from "../window_session";
import { ToolService } from "./client";

export const cloudFor = (person: string, organization: string | null) => cloudClientFor(signInClient, person, organization);

export const toolService = new ToolService({
  signIn: windowSession,
  cloud: (person, organization) => cloudFor(person.uuid, organization),
  navigate: navigateTo,
  toast: showToast,
});

