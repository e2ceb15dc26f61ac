import * as Switch from "@radix-ui/react-switch";

export interface ToggleSwitchProps {
  checked: boolean;
  onChange(checked: boolean): void;
  label: string;
  disabled?: boolean;
}

/** An on/off switch named by `label`. */
export function ToggleSwitch({ checked, onChange, label, disabled }: ToggleSwitchProps) {
  return (
    <Switch.Root
      checked={checked}
      onCheckedChange={onChange}
      disabled={disabled}
      aria-label={label}
      className="relative inline-flex h-5 w-[34px] shrink-0 items-center rounded-full bg-border-strong/50 transition-colors duration-150 data-[state=checked]:bg-accent disabled:opacity-45"
    >
      <Switch.Thumb className="block size-4 translate-x-0.5 rounded-full bg-white shadow-[0_1px_2px_rgb(0_0_0/0.25)] transition-transform duration-150 data-[state=checked]:translate-x-4" />
    </Switch.Root>
  );
}
