import { useEffect, useState, useSyncExternalStore } from "react";
import { appConfig } from "../shell/config";
import { CaptchaController } from "./controller";

const noSubscription = () => () => {};

/**
 * A controller for `action` with the service base address, made when the component mounts
 * (or the action changes) and disposed when it unmounts; none while it is being replaced.
 * The component renders again whenever the controller's phase or busy state changes.
 */
export function useCaptchaController(action: string): CaptchaController | null {
  const [controller, setController] = useState<CaptchaController | null>(null);
  const engineUrl = appConfig.engineUrl;

  useEffect(() => {
    const made = new CaptchaController(action, engineUrl);
    setController(made);
    return () => {
      made.dispose();
      setController(null);
    };
  }, [action, engineUrl]);

  useSyncExternalStore(
    controller ? (listener) => controller.subscribe(listener) : noSubscription,
    () => (controller ? `${controller.phase}:${controller.busy}` : ""),
  );
  return controller !== null && controller.action === action ? controller : null;
}
