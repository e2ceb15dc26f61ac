import * as Dialog from "@radix-ui/react-dialog";
import type { ReactNode } from "react";

export interface DialogFrameProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
}

/**
 * A modal dialog over a blurred backdrop: title, description and a row of actions at the
 * right. Escape or a press on the backdrop closes it; the first action takes the focus.
 */
export function DialogFrame({ open, onOpenChange, title, description, actions }: DialogFrameProps) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-scrim backdrop-blur-[2px] animate-fade data-[state=closed]:animate-backdrop-out" />
        <Dialog.Content
          className="fixed top-1/2 left-1/2 z-50 max-h-[86vh] w-[440px] max-w-[calc(100vw-32px)] -translate-1/2 overflow-y-auto rounded-dialog bg-overlay p-6 shadow-lg animate-dialog data-[state=closed]:animate-dialog-out"
        >
          <Dialog.Title className="text-xl font-bold tracking-tight text-ink">{title}</Dialog.Title>
          {description ? (
            <Dialog.Description className="mt-1 text-sm whitespace-pre-line text-ink-2">{description}</Dialog.Description>
          ) : null}
          {actions ? <div className="mt-6 flex flex-wrap justify-end gap-2">{actions}</div> : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
