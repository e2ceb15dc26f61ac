import { Info, OctagonExclamationPoint, TriangleExclamationPoint, type LucideIcon } from "lucide-react";
import type { HTMLAttributes, ReactNode } from "react";
import { joinClasses } from "./joinClasses";

export type NoticeTone = "info" | "warning" | "danger";

const TONES: Record<NoticeTone, { look: string; Icon: LucideIcon; role: "status" | "alert" }> = {
  info: { look: "bg-info-soft text-info", Icon: Info, role: "status" },
  warning: { look: "bg-warning-soft text-warning", Icon: TriangleExclamationPoint, role: "alert" },
  danger: { look: "bg-danger-soft text-danger", Icon: OctagonExclamationPoint, role: "alert" },
};

export interface NoticeProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  tone?: NoticeTone;
  title?: ReactNode;
  actions?: ReactNode;
}

/** A coloured message block: the tone's icon, an optional title, the text and actions. */
export function Notice({ tone = "info", title, actions, className, children, ...rest }: NoticeProps) {
  const { look, Icon, role } = TONES[tone];
  return (
    <div
      role={role}
      data-tone={tone}
      className={joinClasses("flex gap-3 rounded-card p-4 animate-enter", look, className)}
      {...rest}
    >
      <Icon size={18} className="mt-px shrink-0" aria-hidden="true" />
      <div className="min-w-0 flex-1 text-sm">
        {title ? (
          <div data-notice-title="" className="font-semibold">
            {title}
          </div>
        ) : null}
        {children ? (
          <div data-notice-text="" className={joinClasses("text-ink-2", title ? "mt-0.5" : false)}>
            {children}
          </div>
        ) : null}
        {actions ? <div className="mt-3 flex flex-wrap gap-2">{actions}</div> : null}
      </div>
    </div>
  );
}
