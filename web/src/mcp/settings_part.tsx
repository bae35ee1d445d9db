// Settings → Computer use, for the window's tool service.
import { ComputerUseSettings } from "./computer_use_settings";
import { toolService } from "./service";

export function ComputerUsePart() {
  return <ComputerUseSettings service={toolService} />;
}
