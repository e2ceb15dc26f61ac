import * as Select from "@radix-ui/react-select";
import { Check, ChevronDown } from "lucide-react";

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectMenuProps {
  value: string;
  onChange(value: string): void;
  options: readonly SelectOption[];
  label: string;
}

/** A drop-down choice among `options`, showing the selected one's label. */
export function SelectMenu({ value, onChange, options, label }: SelectMenuProps) {
  return (
    <Select.Root value={value} onValueChange={onChange}>
      <Select.Trigger
        aria-label={label}
        className="inline-flex h-8 min-w-40 items-center justify-between gap-2 rounded-control bg-input px-3 text-sm text-ink inset-ring inset-ring-border hover:inset-ring-border-strong"
      >
        <Select.Value />
        <Select.Icon>
          <ChevronDown size={14} className="text-ink-3" aria-hidden="true" />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Content
          position="popper"
          sideOffset={6}
          className="z-50 max-h-(--radix-select-content-available-height) min-w-(--radix-select-trigger-width) overflow-y-auto rounded-lg bg-overlay p-1 shadow-lg animate-list"
        >
          <Select.Viewport>
            {options.map((option) => (
              <Select.Item
                key={option.value}
                value={option.value}
                className="flex h-8 items-center justify-between gap-3 rounded-[6px] px-2.5 text-sm text-ink outline-none data-highlighted:bg-hover"
              >
                <Select.ItemText>{option.label}</Select.ItemText>
                <Select.ItemIndicator>
                  <Check size={14} aria-hidden="true" />
                </Select.ItemIndicator>
              </Select.Item>
            ))}
          </Select.Viewport>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}
