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
  const look = "pointer-events-none object-contain [filter:var(--dc-art-filter)] animate-art";
  return (
    <>
      <img
        src={pictures.light}
        alt=""
        width={size}
        height={size}
        draggable={false}
        data-theme-picture="light"
        className={`${look} dark:hidden`}
        style={{ width: size, height: size }}
      />
      <img
        src={pictures.dark}
        alt=""
        width={size}
        height={size}
        draggable={false}
        data-theme-picture="dark"
        className={`${look} hidden dark:block`}
        style={{ width: size, height: size }}
      />
    </>
  );
}
