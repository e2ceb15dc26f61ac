/** The mascot character in one of its poses, with a soft glow in the dark theme. */
export function Mascot({ pose, size }: { pose: "onboarding" | "headphones"; size: number }) {
  return (
    <img
      src={`/mascot/${pose}.png`}
      alt=""
      width={size}
      height={size}
      draggable={false}
      className="pointer-events-none object-contain [filter:var(--dc-art-filter)] animate-art"
      style={{ width: size, height: size }}
    />
  );
}
