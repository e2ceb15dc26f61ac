import { lazy, Suspense } from "react";
import { Button } from "../ui/Button";
import { settleConfirm, useConfirmState } from "./confirm";

// The dialog (Radix's, with its focus trap and scroll lock) is a module of its own: the page
// loads it once the first screen is drawn (`preloadConfirmDialog`), or when it is first needed.
const loadDialog = () => import("../ui/DialogFrame");
const DialogFrame = lazy(() => loadDialog().then((module) => ({ default: module.DialogFrame })));

/** Loads the dialog's module ahead of the first confirmation. */
export function preloadConfirmDialog(): Promise<unknown> {
  return loadDialog();
}

/** Shows the pending confirmation; cancel comes first and takes the focus. */
export function ConfirmHost() {
  const { open, request } = useConfirmState();
  if (request === null) return null;
  return (
    <Suspense fallback={null}>
      <DialogFrame
        open={open}
        onOpenChange={(next) => {
          if (!next) settleConfirm(false);
        }}
        title={request.title}
        description={request.body}
        actions={
          <>
            <Button variant="secondary" onClick={() => settleConfirm(false)}>
              {request.cancel}
            </Button>
            <Button variant={request.danger ? "danger" : "primary"} onClick={() => settleConfirm(true)}>
              {request.action}
            </Button>
          </>
        }
      />
    </Suspense>
  );
}
