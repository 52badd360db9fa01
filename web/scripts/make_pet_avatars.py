#!/usr/bin/env python3
"""Writes the pet avatars: a tinted disc with two eyes and an ear shape per pet. Run from web/."""

PETS = {
    "fox_scout": ("#f97316", "#fff7ed", "M14 18 L20 6 L26 18 Z M38 18 L44 6 L50 18 Z"),
    "owl_analyst": ("#8b5cf6", "#f5f3ff", "M16 16 L22 8 L26 18 Z M38 18 L42 8 L48 16 Z"),
    "beaver_engineer": ("#a16207", "#fefce8", "M18 16 a6 6 0 1 1 8 -4 Z M38 12 a6 6 0 1 1 8 4 Z"),
    "dolphin_writer": ("#0ea5e9", "#f0f9ff", "M28 10 Q32 2 40 8 Q34 10 32 14 Z"),
    "collie_planner": ("#16a34a", "#f0fdf4", "M12 22 Q14 8 24 12 Z M40 12 Q50 8 52 22 Z"),
    "eagle_reviewer": ("#475569", "#f8fafc", "M20 14 Q32 4 44 14 Q32 10 20 14 Z"),
    "pet_generic": ("#64748b", "#f1f5f9", "M18 16 a5 5 0 1 1 8 -2 Z M38 14 a5 5 0 1 1 8 2 Z"),
}

TEMPLATE = """<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">
  <circle cx="32" cy="34" r="26" fill="{tint}"/>
  <path d="{ears}" fill="{color}"/>
  <circle cx="32" cy="36" r="20" fill="{color}"/>
  <circle cx="25" cy="33" r="3.2" fill="#ffffff"/>
  <circle cx="39" cy="33" r="3.2" fill="#ffffff"/>
  <circle cx="25" cy="33" r="1.6" fill="#0f172a"/>
  <circle cx="39" cy="33" r="1.6" fill="#0f172a"/>
  <path d="M27 43 Q32 47 37 43" stroke="#ffffff" stroke-width="2" fill="none" stroke-linecap="round"/>
</svg>
"""

if __name__ == "__main__":
    for pet_id, (color, tint, ears) in PETS.items():
        with open(f"public/pet-avatars/{pet_id}.svg", "w", encoding="utf-8") as f:
            f.write(TEMPLATE.format(color=color, tint=tint, ears=ears))
