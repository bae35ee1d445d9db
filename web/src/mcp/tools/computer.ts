// The computer tools: an action on this computer through the host's gate, only while
// computer use is on for the person and allowed for the calling tool, before the action
// and again once it answered.
import { invoke } from "../../host";
import { callerId, type ComputerUseSettings } from "../computer_use";
import type { GrantStore } from "../grants";
import { pausedText } from "../ledger";
import { computerRefusal, texts } from "../state";

/** What the service offers the computer tools. */
export interface ComputerServices {
  computerUse: ComputerUseSettings;
  grants: GrantStore;
  paused(): boolean;
  /** The person signed in to the window now, if any. */
  signedInUuid(): string | null;
  /** The host's computer-use platform ("macos" where actions work). */
  platform(): Promise<string>;
  /** Sends the host the gate for the person signed in now. */
  pushGate(): Promise<void>;
}

/** The answer to the calling tool; `refused` when computer use said no, for the ledger. */
export interface ComputerAnswer {
  text: string;
  isError: boolean;
  imagePng?: string | null;
  refused?: boolean;
}

const refuse = (text: string): ComputerAnswer => ({ text, isError: true, refused: true });

export async function performComputerTool(
  tool: string,
  args: Record<string, unknown>,
  userUuid: string,
  key: string,
  services: ComputerServices,
): Promise<ComputerAnswer> {
  const { computerUse, grants } = services;
  const refusal = async () =>
    computerRefusal(tool, {
      signedIn: services.signedInUuid() === userUuid,
      enabled: computerUse.enabled(userUuid),
      granted: grants.find(key, userUuid) !== null,
      toolAllowed: computerUse.toolAllowed(userUuid, key),
      platform: await services.platform(),
    });
  const refused = await refusal();
  if (refused) return refuse(refused);
  const epoch = computerUse.epoch();
  await services.pushGate();
  const refusedNow = await refusal();
  if (refusedNow || computerUse.epoch() !== epoch) return refuse(refusedNow ?? texts.computerOff);

  let answer;
  try {
    answer = await invoke("computer_use_perform", {
      payload: { ...args, action: tool, callerId: callerId(userUuid, key), epoch },
    });
  } catch (error) {
    return { text: error instanceof Error ? error.message : String(error), isError: true };
  }

  // The person may have switched it off while the action ran; the answer must not
  // carry a picture taken after that.
  if (services.paused()) return refuse(pausedText);
  if (services.signedInUuid() !== userUuid) return refuse(texts.signInForComputer);
  if (!computerUse.enabled(userUuid)) return refuse(texts.computerOff);
  if (!grants.find(key, userUuid)) return refuse(texts.toolNotAllowed);
  if (!computerUse.toolAllowed(userUuid, key)) return refuse(texts.computerNotAllowed);
  if (computerUse.epoch() !== epoch) return refuse(texts.computerOff);
  return { text: answer.text, isError: answer.isError, imagePng: answer.isError ? null : (answer.imagePng ?? null) };
}
