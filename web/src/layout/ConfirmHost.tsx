import { Button } from "../ui/Button";
import { DialogFrame } from "../ui/DialogFrame";
import { settleConfirm, useConfirmState } from "./confirm";

/** Shows the pending confirmation; cancel comes first and takes the focus. */
export function ConfirmHost() {
  const { open, request } = useConfirmState();
  if (request === null) return null;
  return (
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
  );
}
