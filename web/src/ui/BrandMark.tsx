/** The brand mark at `size` pixels. */
export function BrandMark({ size }: { size: number }) {
  return (
    <img
      src="/brand/mark.png"
      alt=""
      width={size}
      height={size}
      draggable={false}
      className="pointer-events-none rounded-[22%]"
      style={{ width: size, height: size }}
    />
  );
}
