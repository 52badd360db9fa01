// The favourites tab's one road to the back end.
import { invoke } from "../../bridge/ipc";
import { listFavorites } from "../../bridge/api";
import type { CharacterConfig, FavoriteItem } from "../../bridge/command_types";

export type Favorite = FavoriteItem;
export type CharacterRef = Pick<CharacterConfig, "id" | "name" | "avatar_emoji">;

export const listFavoritesPage = () => listFavorites({ limit: 200, offset: 0 });
export const listCharacterRefs = () => invoke("list_characters_cmd", {});
export const removeFavorite = (favoriteId: string) => invoke("remove_favorite_cmd", { favoriteId });
