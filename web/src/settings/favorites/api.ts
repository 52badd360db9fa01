// The favourites tab's one road to the back end.
import { invoke, type ApiResponse } from "../../bridge/ipc";
import { listFavorites } from "../../bridge/api";

export interface Favorite {
  id: string;
  character_id: string;
  message_role: string;
  message_content: string;
  created_at: string;
}

export interface CharacterRef {
  id: string;
  name: string;
  avatar_emoji: string;
}

export const listFavoritesPage = (): Promise<ApiResponse<Favorite[]>> => listFavorites<Favorite[]>({ limit: 200, offset: 0 });
export const listCharacterRefs = (): Promise<ApiResponse<CharacterRef[]>> => invoke<CharacterRef[]>("list_characters_cmd", {});
export const removeFavorite = (favoriteId: string): Promise<ApiResponse<unknown>> => invoke("remove_favorite_cmd", { favoriteId });
