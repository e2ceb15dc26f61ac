/** The picture of each pose for the light theme and for the dark one, whose outlines are light. */
export function mascotPictures(pose: "onboarding" | "headphones"): { light: string; dark: string } {
  return { light: `/mascot/${pose}.png`, dark: `/mascot/${pose}-dark.png` };
}

/**
 * The mascot character in one of its poses, with a soft glow in the dark theme. Each theme
 * shows its own drawing: navy outlines would all but vanish on the dark window.
 */
export function Mascot({ pose, size }: { pose: "onboarding" | "headphones"; size: number }) {
  const pictures = mascotPictures(pose);
  const themes = [
    ["light", pictures.light, "dark:hidden"],
    ["dark", pictures.dark, "hidden dark:block"],
  ] as const;
  return (
    <>
      {themes.map(([theme, src, shown]) => (
        <img
          key={theme}
          src={src}
          alt=""
          width={size}
          height={size}
          draggable={false}
          data-theme-picture={theme}
          className={`pointer-events-none object-contain [filter:var(--dc-art-filter)] animate-art ${shown}`}
          style={{ width: size, height: size }}
        />
      ))}
    </>
  );
}
